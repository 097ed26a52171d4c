// Whole jobs through execute: real interpreters (the stand-ins on Linux, which run scripts with
// sh; cmd.exe under Wine), a real job directory, and a recording reporter.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/paths.h"
#include "base/text.h"
#include "jobs/admission.h"
#include "jobs/script_job.h"
#include "jobs/testing/recording_reporter.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/fs_test_support.h"
#include "platform/http.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scratch_mount.h"
#include "tests/support/standins.h"
#include "tests/support/temp_dir.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using test::SentEvent;
namespace stdfs = std::filesystem;

// Read once for the whole process; it picks which script text each test runs and which tests skip
// themselves.
const bool kWindows = standins::isWindowsBuild();

// The script for this build: sh on Linux (through the stand-in), a batch file under Wine.
std::string script(std::string_view sh, std::string_view batch) {
  // Both texts must give the same events for the shared expectations to hold: for example "echo
  // one\n" and "@echo off\r\necho one\r\n" must each arrive as the stdout chunk "one\n".
  return std::string(kWindows ? batch : sh);
}

// Keeps only output events of the named stream, in reporting order, so stdout and stderr are
// compared separately; completions, artifacts and the other stream are dropped, and a stream with
// nothing gives an empty vector.
std::vector<std::string> chunks(const std::vector<SentEvent>& events, std::string_view stream) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.type == "output" && e.stream == stream) out.push_back(e.chunk);
  }
  return out;
}

// Keeps order and duplicates, so a test can assert the exact shape of a run, such as {"output",
// "artifact", "completed"}.
std::vector<std::string> types(const std::vector<SentEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.type);
  return out;
}

// A set of every path the walk visits, so two snapshots compare equal whatever order the walk
// takes; used to show that refused jobs left the work directory as it was.
std::set<std::string> tree(const std::string& root) {
  std::set<std::string> out;
  platform::walkTree(root, [&](const platform::WalkEntry& e) { out.insert(e.path); });
  return out;
}

class ScriptJobFlow : public testing::Test {
 protected:
  // Only ID, Script and TimeoutSeconds are set; every other field keeps Job's default until a test
  // sets Files, Shell, RiskLevel or PayloadSHA256 on the result.
  Job job(std::string id, std::string body, int timeout = 60) {
    Job j;
    j.ID = std::move(id);
    j.Script = std::move(body);
    j.TimeoutSeconds = timeout;
    return j;
  }

  // Runs a job to its end and checks that it ended with exactly one completion report, last.
  std::vector<SentEvent> run(Job j) { return run(agent, std::move(j)); }
  // execute returns only when the job has ended, and the events are then read from the shared
  // reporter. Without reporter.reset() between two runs in one test, the second run would see two
  // completions and fail the count.
  std::vector<SentEvent> run(JobContext& ctx, Job j) {
    execute(ctx, std::move(j));
    std::vector<SentEvent> events = reporter.events();
    int completions = 0;
    // A bool adds as 0 or 1, so this counts the completion events.
    for (const auto& e : events) completions += e.type == "completed";
    EXPECT_EQ(completions, 1);
    EXPECT_FALSE(events.empty());
    // Guarded so that back() is never called on an empty vector.
    if (!events.empty()) {
      EXPECT_EQ(events.back().type, "completed");
    }
    return events;
  }

  // Joins the ID to work.path(), not to agent.workDir.
  std::string jobDir(std::string_view id) const { return paths::join(work.path(), id); }

  // Moves `clock` on one second at a time until `done` is ready; false when it never was.
  static bool tickUntilReady(test::ManualClock& clock, std::future<std::vector<SentEvent>>& done) {
    // Each round gives execute 20 ms of real time, then moves the manual clock one second, which
    // releases any deadline or grace waiting on it. 3000 rounds allow 3000 clock seconds and about
    // a minute of real waiting.
    for (int i = 0; i < 3000; ++i) {
      if (done.wait_for(20ms) == std::future_status::ready) return true;
      clock.advance(1s);
    }
    return false;
  }

  // Built only for non-Windows builds. As the first member it is constructed before work, reporter
  // and agent, and destroyed after them.
  std::optional<standins::WithStandins> standins =
      kWindows ? std::nullopt : std::make_optional<standins::WithStandins>();
  TempDir work;
  // Shared by every run in a test. setHold runs a callback as each event is posted, and setRefusal
  // can make a post fail.
  test::RecordingReporter reporter;
  // Uses the system clock. Tests that must control time build their own JobContext on a
  // ManualClock with the same reporter and workDir; reporter is declared earlier, so the reference
  // is bound to a constructed object.
  JobContext agent{
      .sessionId = "sess-1", .reporter = reporter, .clock = systemClock(), .workDir = work.path()};
};

// A zero status gives an empty error. A nonzero status N gives exitCode N and the error "exit
// status N". Stdout and stderr are checked apart, since their relative order is not asserted.
TEST_F(ScriptJobFlow, OutputLinesAndExitCodes) {
  struct Case {
    std::string name;
    std::string body;
    std::int32_t exitCode;
    std::string error;
    std::vector<std::string> out;
    std::vector<std::string> err;
  };
  const Case cases[] = {
      {"success",
       script("echo one\necho two\n", "@echo off\r\necho one\r\necho two\r\n"),
       0,
       "",
       {"one\n", "two\n"},
       {}},
      {"status 5",
       script("echo out\necho err 1>&2\nexit 5\n",
              "@echo off\r\necho out\r\n>&2 echo err\r\nexit /b 5\r\n"),
       5,
       "exit status 5",
       {"out\n"},
       {"err\n"}},
  };
  // Both cases reuse the ID "j1", so the second case also runs in a recreated directory.
  for (const Case& c : cases) {
    reporter.reset();
    auto events = run(job("j1", c.body));
    EXPECT_EQ(chunks(events, "stdout"), c.out) << c.name;
    EXPECT_EQ(chunks(events, "stderr"), c.err) << c.name;
    EXPECT_EQ(events.back().exitCode, c.exitCode) << c.name;
    EXPECT_EQ(events.back().error, c.error) << c.name;
    EXPECT_EQ(events.back().jobId, "j1");
  }
}

// The expected list shows the line rules: "\r\n" arrives as "\n", a lone "\r" inside a line is
// kept, bytes are not converted, and a final unterminated "\r" comes out as a "\n" chunk of its
// own.
TEST_F(ScriptJobFlow, CarriageReturnsAndBytesPassThrough) {
  if (kWindows) GTEST_SKIP() << "byte-exact output is written with printf";
  // The C++ literal doubles each backslash, so printf receives \r, \n, \377 and \000 and expands
  // them itself.
  auto events = run(job("j1", "printf 'a\\r\\nb\\rc\\n\\377\\000x\\n\\n\\r'\n"));
  EXPECT_EQ(chunks(events, "stdout"),
            (std::vector<std::string>{"a\n", "b\rc\n", std::string("\xff\0x\n", 4), "\n", "\n"}));
}

// cmd.exe and what it runs write in the system's OEM code page: such a line arrives as UTF-8,
// and a line that is UTF-8 already arrives as it is. `type` passes the file's bytes through.
// The agent's manifest makes its own OEM code page UTF-8, so the system's must be asked for.
TEST_F(ScriptJobFlow, ConsoleCodePageOutputArrivesAsUtf8) {
  if (!kWindows)
    GTEST_SKIP() << "Linux output passes unchanged (CarriageReturnsAndBytesPassThrough)";
  // "Größe" in code page 850 (437 reads it alike), and in UTF-8.
  const std::string oem = std::string("Gr\x94\xE1") + "e";
  const std::string utf8 = std::string("Gr\xC3\xB6\xC3\x9F") + "e";
  // The "@" keeps cmd.exe from echoing the command, so only the file's two lines appear on stdout.
  Job j = job("oem", "@type lines.txt\r\n");
  // Files pairs a path relative to the job directory with base64 content, written before the
  // script runs. The same UTF-8 text is expected from both lines: the first is converted and the
  // second is passed on as it is.
  j.Files = {{"lines.txt", encodeBase64(oem + "\r\n" + utf8 + "\r\n")}};
  auto events = run(j);
  EXPECT_EQ(chunks(events, "stdout"), (std::vector<std::string>{utf8 + "\n", utf8 + "\n"}));
  EXPECT_EQ(events.back().exitCode, 0) << events.back().error;
}

// head writes 2097152 x's with no newline, so together with " end of the long line" they form a
// single line over the 1048576-byte limit. That line is dropped whole, while "first" and "after"
// still arrive.
TEST_F(ScriptJobFlow, AnOverlongLineCostsThatLineOnly) {
  if (kWindows) GTEST_SKIP() << "written with head and tr";
  auto events = run(job("j1",
                        "echo first\n"
                        "head -c 2097152 /dev/zero | tr '\\0' x\n"
                        "echo ' end of the long line'\n"
                        "echo after\n"
                        "echo on-stderr 1>&2\n"
                        "exit 7\n"));
  EXPECT_EQ(chunks(events, "stdout"), (std::vector<std::string>{"first\n", "after\n"}));
  // The two streams are not ordered against each other.
  std::vector<std::string> err = chunks(events, "stderr");
  // Sorting removes the arrival order, so the test asserts only that the limit notice and the
  // script's own stderr line both arrive on stderr.
  std::sort(err.begin(), err.end());
  EXPECT_EQ(err,
            (std::vector<std::string>{"on-stderr\n", "stream error: line exceeds 1048576 bytes\n"}))
      << "the fault goes to stderr; both streams go on";
  EXPECT_EQ(events.back().exitCode, 7) << "the script's own status, not the deadline's";
  EXPECT_EQ(events.back().error, "exit status 7");
}

TEST_F(ScriptJobFlow, DeadlineTerminatesAndArtifactsStillGoUp) {
  // Under this clock the 30-second deadline passes only when the test advances time.
  test::ManualClock clock;
  JobContext timed{
      .sessionId = "sess-1", .reporter = reporter, .clock = clock, .workDir = work.path()};
  // Under sh, exec replaces the shell with sleep, so terminating the script also ends the sleep;
  // the batch text loops on goto until it is terminated.
  Job j = job("slow",
              script("mkdir artifacts\necho kept > artifacts/a.txt\necho before\n"
                     "exec sleep 60\n",
                     "@echo off\r\nmkdir artifacts\r\necho kept> artifacts\\a.txt\r\n"
                     "echo before\r\n:spin\r\ngoto spin\r\n"),
              30);
  // Run on its own thread, because execute blocks until the deadline and the deadline only comes
  // when this thread advances the clock.
  auto done = std::async(std::launch::async, [&] { return run(timed, j); });
  // The first event is "before", which is echoed after the artifact is written, so the file exists
  // before any time moves.
  ASSERT_TRUE(reporter.waitFor([](const auto& events) { return !events.empty(); }, 60s));
  ASSERT_TRUE(tickUntilReady(clock, done));  // the deadline passes without being waited for
  auto events = done.get();
  EXPECT_EQ(chunks(events, "stdout"), std::vector<std::string>{"before\n"});
  // A timeout completes with -2 and a fixed message, not with a status from the script.
  EXPECT_EQ(events.back().exitCode, -2);
  EXPECT_EQ(events.back().error, "job timeout exceeded");
  ASSERT_GE(events.size(), 3u);
  // The artifact comes after the termination and just before the completion, so collection still
  // runs after a timeout.
  EXPECT_EQ(events[events.size() - 2].type, "artifact");
  EXPECT_EQ(events[events.size() - 2].name, "a.txt");
}

// Output that is cut off is counted, every line of it: what is read after the cut-off and what
// the pipe still holds when it is closed.
struct CutOffCase {
  std::string name;
  // Each script writes its lines and then creates the empty file `written`, which the test polls
  // for to know that every line has been written.
  std::string sh, batch;  // write their lines, then `written`; batch empty: POSIX only
  // The number of lines written. The first line is posted, so the notice counts lines - 1: 5000
  // lines give "...lines dropped: 4999".
  int lines;
  bool exits;  // the script exits and leaves a process holding the output open
  int exitCode;
  std::string error;
  std::string notice;  // the cut-off notice up to the count
};

// Gives gtest the case name to print, rather than the struct's raw bytes.
void PrintTo(const CutOffCase& c, std::ostream* os) { *os << c.name; }

class CutOffCount : public ScriptJobFlow, public testing::WithParamInterface<CutOffCase> {};

// The first post is blocked until the script has written everything, then the manual clock drives
// the cut-off, and only then is the post let go, so every line after "1" is still unposted when
// the output is cut off.
TEST_P(CutOffCount, DroppedLinesAreCountedNotPosted) {
  const CutOffCase& c = GetParam();
  if (kWindows && c.batch.empty())
    GTEST_SKIP() << "a leftover holding the output is written with sh";
  test::ManualClock clock;
  const auto start = clock.now();
  JobContext timed{
      .sessionId = "sess-1", .reporter = reporter, .clock = clock, .workDir = work.path()};
  // The first post is held up, like a slow server, while the script writes all of its lines.
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false;
  bool release = false;
  // Runs on execute's thread for every post. The first post signals holding and blocks until
  // release; once release is true, all later posts pass straight through.
  reporter.setHold([&](const SentEvent&) {
    std::unique_lock lock(mu);
    holding = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  // Set under the mutex, so the held post cannot miss the change between checking release and
  // waiting.
  auto letGo = [&] {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  };
  auto done = std::async(std::launch::async,
                         [&] { return run(timed, job("flood", script(c.sh, c.batch), 60)); });
  bool ready = false;
  {
    std::unique_lock lock(mu);
    // A real-time wait of up to 60 s. ready stays false when nothing is ever posted.
    ready = cv.wait_for(lock, 60s, [&] { return holding; });
  }
  // Polls for up to 6000 × 10 ms, about 60 s, for `written`, so that time moves only after every
  // line is in the pipe.
  for (int i = 0; ready && i < 6000 && !platform::statPath(paths::join(jobDir("flood"), "written"));
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  if (ready && !c.exits) {
    // The script still runs, so the first waiter on the clock is the 60-second deadline and the
    // next one is the grace that follows it.
    clock.advanceToNextWaiter();                // the deadline: the script is ended
    clock.advanceToNextWaiter();                // the grace after it: the output is cut off
    (void)clock.awaitWaiterAfter(clock.now());  // the rest is being read, not posted
  }
  // The script has already exited, and a backgrounded sleep keeps the output open.
  if (ready && c.exits) {
    // The post under way holds the output open to the limit after the deadline; then the output
    // is cut off, its bound passes while the post is still held, and the pipes are closed with
    // all the lines still in them.
    auto limit = clock.awaitWaiterAfter(start + 60s);
    clock.advance(limit - clock.now());
    auto bound = clock.awaitWaiterAfter(clock.now());
    clock.advance(bound - clock.now());
  }
  // Released only after the clock moves, so the lines are still unposted at the cut-off. On the
  // failure path, releasing also unblocks execute's thread.
  letGo();
  if (!ready) {
    (void)tickUntilReady(clock, done);
    FAIL() << "the first line was never posted";
  }
  auto events = done.get();
  EXPECT_EQ(chunks(events, "stdout"), std::vector<std::string>{"1\n"});
  EXPECT_EQ(chunks(events, "stderr"),
            std::vector<std::string>{c.notice + std::to_string(c.lines - 1) + "\n"});
  EXPECT_EQ(events.back().exitCode, c.exitCode);
  EXPECT_EQ(events.back().error, c.error);
}

INSTANTIATE_TEST_SUITE_P(
    ScriptJobFlow, CutOffCount,
    testing::Values(CutOffCase{"ReadAfterTheDeadline", "seq 1 5000\n: > written\nexec sleep 60\n",
                               "@echo off\r\nfor /l %%i in (1,1,300) do echo %%i\r\n"
                               "type nul > written\r\n:spin\r\ngoto spin\r\n",
                               kWindows ? 300 : 5000, false, -2, "job timeout exceeded",
                               "output capture stopped after the deadline; lines dropped: "},
                    CutOffCase{"StillInThePipeAtTheClose",
                               "sleep 60 &\nseq 1 5000\n: > written\nexit 0\n", "", 5000, true, 0,
                               "",
                               "output capture stopped: the script's output stayed open after it "
                               "ended (a process it started may still hold it); lines dropped: "}),
    [](const testing::TestParamInfo<CutOffCase>& info) { return info.param.name; });

// The script ends with an unterminated line while a background sleep holds the output open; the
// job's end must still post that line.
TEST_F(ScriptJobFlow, APartialLastLineIsPostedAtTheCutOff) {
  if (kWindows) GTEST_SKIP() << "a leftover holding the output is written with sh";
  test::ManualClock clock;
  JobContext timed{
      .sessionId = "sess-1", .reporter = reporter, .clock = clock, .workDir = work.path()};
  auto done = std::async(std::launch::async, [&] {
    // The 3600-second timeout keeps the deadline out of the way, so the output is ended by its
    // quiet time, not by a timeout.
    return run(timed, job("partial",
                          "sleep 8 & echo hi; printf 'last line without newline'; : > ended; "
                          "exit 0\n",
                          3600));
  });
  // Once the script is about to end, time moves: the output stays quiet, held open by sleep.
  for (int i = 0; i < 6000 && !platform::statPath(paths::join(jobDir("partial"), "ended")); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(tickUntilReady(clock, done));
  auto events = done.get();
  // The partial line is posted at the cut-off with a "\n" appended.
  EXPECT_EQ(chunks(events, "stdout"),
            (std::vector<std::string>{"hi\n", "last line without newline\n"}));
  // Only the fixed cut-off text, with no count, because no line was dropped.
  EXPECT_EQ(chunks(events, "stderr"), std::vector<std::string>{std::string(kOutputCutOffText)})
      << "nothing was dropped";
  EXPECT_EQ(events.back().exitCode, 0) << events.back().error;
}

TEST_F(ScriptJobFlow, AStopEndsTheRunningScriptAndCompletesTheJob) {
  std::stop_source stop;
  // The stop token is shared with the fixture's context, so this run is the one that sees the
  // stop.
  agent.stop = stop.get_token();
  auto done = std::async(std::launch::async, [&] {
    return run(
        job("stopped",
            script("mkdir artifacts\necho x > artifacts/a.txt\necho started\nexec sleep 60\n",
                   "@echo off\r\nmkdir artifacts\r\necho x> artifacts\\a.txt\r\n"
                   "echo started\r\n:spin\r\ngoto spin\r\n")));
  });
  // The first event is "started", so the script is running before the stop is requested.
  ASSERT_TRUE(reporter.waitFor([](const auto& events) { return !events.empty(); }, 60s));
  stop.request_stop();
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  auto events = done.get();
  // artifacts/a.txt was written, yet no artifact was reported: a stopped job completes without
  // collecting.
  EXPECT_EQ(types(events), (std::vector<std::string>{"output", "completed"}))
      << "no artifact: the completion goes out at once";
  // A stop completes with -1 and a fixed message.
  EXPECT_EQ(events.back().exitCode, -1);
  EXPECT_EQ(events.back().error, "the agent was stopped");
}

TEST_F(ScriptJobFlow, EnvironmentAndWorkingDirectory) {
  // The ScopedEnv values last for the test. The job must see its own ID and session rather than
  // the stale values, and never the enrollment token.
  standins::ScopedEnv staleJob("OSTREL_JOB_ID", "stale");
  standins::ScopedEnv staleSession("ostrel_session_id", "stale");
  standins::ScopedEnv token("OSTREL_ENROLLMENT_TOKEN", "enrollment-secret");
  auto events = run(job("env-job", script("echo \"$OSTREL_JOB_ID\"\necho \"$OSTREL_SESSION_ID\"\n"
                                          "pwd -P\nenv | grep -i '^ostrel_job_id='\n"
                                          "echo \"token=[$OSTREL_ENROLLMENT_TOKEN]\"\n",
                                          "@echo off\r\necho %OSTREL_JOB_ID%\r\n"
                                          "echo %OSTREL_SESSION_ID%\r\necho %CD%\r\n"
                                          "set OSTREL_JOB_ID\r\n"
                                          "echo token=[%OSTREL_ENROLLMENT_TOKEN%]\r\n")));
  std::vector<std::string> out = chunks(events, "stdout");
  // Exactly five lines are expected: one ID, one session, one directory, one variable listing and
  // the token line.
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[4], "token=[]\n") << "the enrollment token stays with the agent";
  EXPECT_EQ(out[0], "env-job\n");
  EXPECT_EQ(out[1], "sess-1\n");
  std::error_code ec;
  // On Linux pwd -P resolves symlinks, so the expected path is canonicalised too; ec keeps
  // canonical from throwing.
  std::string expectedDir =
      kWindows ? jobDir("env-job")
               : stdfs::canonical(platform::nativePath(jobDir("env-job")), ec).string();
  // Compared ignoring ASCII case, because under Windows the two paths may differ in letter case
  // only.
  EXPECT_TRUE(text::equalFoldAscii(out[2], expectedDir + "\n")) << out[2] << " vs " << expectedDir;
  // The case-insensitive grep or set finds only one variable, so the stale lower-case name did not
  // survive next to the job's value.
  EXPECT_EQ(out[3], "OSTREL_JOB_ID=env-job\n") << "one OSTREL_JOB_ID only";
}

TEST_F(ScriptJobFlow, AttachedFilesAndAScriptPathWithABlank) {
  // The blank in the work directory puts a blank in the script's path, which the interpreter must
  // still be able to run.
  agent.workDir = paths::join(work.path(), "work dir");
  Job j =
      job("42", script("cat sub/in.txt\necho\nmkdir artifacts\ncp sub/in.txt artifacts/out.txt\n",
                       "@echo off\r\ntype sub\\in.txt\r\necho.\r\nmkdir artifacts\r\n"
                       "copy sub\\in.txt artifacts\\out.txt >nul\r\n"));
  // The nested path makes its own subdirectory. An attached execute.cmd is overwritten by the
  // script, since the job's output and exit code are those of the script.
  j.Files = {{"sub/in.txt", encodeBase64("attached")},
             {"execute.cmd", encodeBase64("replaced by the script")}};
  auto events = run(j);
  // cat prints "attached" with no newline and the bare echo supplies one, so a single chunk
  // arrives.
  EXPECT_EQ(chunks(events, "stdout"), std::vector<std::string>{"attached\n"});
  EXPECT_EQ(events.back().exitCode, 0) << events.back().error;
  ASSERT_EQ(types(events), (std::vector<std::string>{"output", "artifact", "completed"}));
  EXPECT_EQ(events[1].name, "out.txt");
  EXPECT_EQ(events[1].content, "attached");
}

TEST_F(ScriptJobFlow, RefusedAttachedFileStopsBeforeTheScript) {
  Job j = job("j1", "echo never\n");
  // The first file is acceptable and the second climbs out of the job directory.
  j.Files = {{"first.txt", encodeBase64("1")}, {"../escape.txt", encodeBase64("2")}};
  auto events = run(j);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].exitCode, -1);
  EXPECT_EQ(events[0].error, "unsafe attached file path");
  // Files are written in order until one is refused: first.txt exists, but the script file was
  // never written.
  EXPECT_TRUE(platform::statPath(paths::join(jobDir("j1"), "first.txt")).has_value());
  EXPECT_FALSE(platform::statPath(paths::join(jobDir("j1"), "execute.cmd")).has_value());
  EXPECT_FALSE(platform::statPath(paths::join(work.path(), "escape.txt")).has_value());
}

TEST_F(ScriptJobFlow, SecondRunStartsFromAFreshDirectory) {
  // The first run leaves old.txt under artifacts, in the same job directory the second run uses.
  Job first =
      job("same", script("mkdir artifacts\necho old > artifacts/old.txt\n",
                         "@echo off\r\nmkdir artifacts\r\necho old> artifacts\\old.txt\r\n"));
  auto events = run(first);
  ASSERT_EQ(types(events), (std::vector<std::string>{"artifact", "completed"}));
  reporter.reset();
  auto again = run(job("same", script("ls\n", "@echo off\r\ndir /b\r\n")));
  // Only the script file is listed, so the earlier run's artifacts were removed before this run.
  EXPECT_EQ(chunks(again, "stdout"), std::vector<std::string>{"execute.cmd\n"});
  EXPECT_EQ(types(again), (std::vector<std::string>{"output", "completed"}));
}

// The old directory must go before a run: what cannot be removed (a leftover process holding a
// file open on Windows, a file system mounted there on Linux) fails the run, which never sees
// or uploads the old files.
TEST_F(ScriptJobFlow, AJobDirectoryThatCannotBeRemovedFailsTheRun) {
  // heldWorkDir points into `held`, which must outlive every run in this test.
  auto held = platform::holdDirectory(work.path());
  ASSERT_TRUE(held) << held.error().text;
  agent.heldWorkDir = &*held;
  auto first = run(job("same", script("mkdir -p artifacts/disk\necho old > artifacts/old.txt\n",
                                      "@echo off\r\nmkdir artifacts\\disk\r\n"
                                      "echo old> artifacts\\old.txt\r\n")));
  ASSERT_EQ(first.back().exitCode, 0) << first.back().error;
  std::ifstream holder;
  std::optional<test::ScratchMount> mount;
  std::string blocked;
  if (kWindows) {
    blocked = paths::join(jobDir("same"), "artifacts\\old.txt");
    // Holding the file open keeps the directory from being removed under Windows.
    holder.open(blocked);  // the C runtime shares reading and writing, not deletion
    ASSERT_TRUE(holder.is_open());
  } else {
    blocked = platform::nativePath(paths::join(jobDir("same"), "artifacts\\disk"));
    // A mount under the job directory keeps it from being removed under Linux; if mounting is not
    // possible here, the test is skipped.
    mount.emplace(blocked);
    if (!mount->mounted()) GTEST_SKIP() << mount->why();
  }
  reporter.reset();
  auto events = run(job("same", script("echo ran\n", "@echo off\r\necho ran\r\n")));
  // A single completion event means no output and no artifact, so the old files were never
  // uploaded.
  ASSERT_EQ(events.size(), 1u) << "nothing may run or be uploaded";
  EXPECT_EQ(events[0].exitCode, -1);
  // The error names the path that could not be removed.
  EXPECT_NE(events[0].error.find(blocked), std::string::npos) << events[0].error;
  EXPECT_FALSE(platform::statPath(paths::join(jobDir("same"), "execute.cmd")).has_value());
}

// In WinPE the job directory goes after the completion report; elsewhere it stays.
TEST_F(ScriptJobFlow, WinPERemovesTheJobDirectoryAfterTheReport) {
  for (bool winpe : {false, true}) {
    bool presentAtReport = false;
    // Runs as the completion is posted, so it records whether the job directory still existed at
    // that moment.
    reporter.setHold([&](const SentEvent& e) {
      if (e.type == "completed") presentAtReport = platform::statPath(jobDir(e.jobId)).has_value();
    });
    std::optional<standins::ScopedEnv> drive;
    // A SystemDrive of X: is what makes this run count as WinPE.
    if (winpe) drive.emplace("SystemDrive", "X:");
    const std::string id = winpe ? "pe" : "full";
    auto events =
        run(job(id, script("mkdir artifacts\necho a > artifacts/a.txt\n",
                           "@echo off\r\nmkdir artifacts\r\necho a> artifacts\\a.txt\r\n")));
    EXPECT_EQ(types(events), (std::vector<std::string>{"artifact", "completed"})) << id;
    EXPECT_TRUE(presentAtReport) << id;
    // The directory is gone afterwards only in the WinPE case.
    EXPECT_EQ(platform::statPath(jobDir(id)).has_value(), !winpe) << id;
    reporter.reset();
  }
}

TEST_F(ScriptJobFlow, PowerShellScriptIsWrittenWithAByteOrderMark) {
  // The script holds UTF-8 bytes. The written file must be three BOM bytes followed by those bytes
  // unchanged.
  Job j = job("ps", "printf '%s\\n' 'C:\\Users\\J\xC3\xA9r\xC3\xB4me'\n");
  j.Shell = "powershell";
  auto events = run(j);
  EXPECT_EQ(platform::readFile(paths::join(jobDir("ps"), "execute.ps1")).value_or(""),
            "\xEF\xBB\xBF" + j.Script);
  // Under Windows builds only the file is checked.
  if (kWindows) return;  // Wine has no PowerShell: the file is all there is to see
  EXPECT_EQ(chunks(events, "stdout"),
            std::vector<std::string>{"C:\\Users\\J\xC3\xA9r\xC3\xB4me\n"});
  EXPECT_EQ(events.back().exitCode, 0);
}

TEST_F(ScriptJobFlow, BadJobIdsTouchNothing) {
  // A file and a directory that a badly formed ID could reach or overwrite; tree() snapshots them.
  ASSERT_TRUE(platform::writeFile(paths::join(work.path(), "agent-id.txt"), "id").has_value());
  ASSERT_TRUE(platform::createDirectories(paths::join(work.path(), "keep")).has_value());
  ASSERT_TRUE(platform::writeFile(paths::join(work.path(), "keep\\file"), "k").has_value());
  std::set<std::string> before = tree(work.path());
  // Every ID here must be refused before anything is created. The string with an embedded NUL is
  // given length 6 so the NUL is kept.
  const std::string ids[] = {"",
                             ".",
                             "..",
                             "../keep",
                             "keep/..",
                             "a\\b",
                             "c:x",
                             "agent-id.txt",
                             "AGENT-ID.TXT",
                             "agent-id.txt. ",
                             "agent.log",
                             "Agent.LOG",
                             "AGENT.LOG.1",
                             "...",
                             " ",
                             std::string("keep\0x", 6),
                             "keep.",
                             "keep ",
                             "p%OS%q",
                             "a!b",
                             "a^b",
                             "CON",
                             "nul.txt",
                             "COM\xc2\xb9",
                             "a\tb",
                             "a|b",
                             "job[12]",
                             "a]b"};
  for (const std::string& id : ids) {
    reporter.reset();
    auto events = run(job(id, "echo never\n"));
    // PrintToString shows NULs, tabs and blanks in the failing ID.
    ASSERT_EQ(events.size(), 1u) << testing::PrintToString(id);
    EXPECT_EQ(events[0].exitCode, -1);
    EXPECT_EQ(events[0].error, kInvalidJobIdText);
    // The refusal still carries the ID exactly as it was given.
    EXPECT_EQ(events[0].jobId, id);
  }
  EXPECT_EQ(tree(work.path()), before);
}

TEST_F(ScriptJobFlow, LeftoverProcessHoldingThePipesDoesNotHoldTheJob) {
  if (kWindows) GTEST_SKIP() << "backgrounds a process with sh";
  test::ManualClock clock;
  JobContext timed{
      .sessionId = "sess-1", .reporter = reporter, .clock = clock, .workDir = work.path()};
  auto done = std::async(std::launch::async,
                         [&] { return run(timed, job("j1", "sleep 40 &\necho done\n", 3600)); });
  ASSERT_TRUE(reporter.waitFor([](const auto& events) { return !events.empty(); }, 60s));
  // Time passes with nothing read, long before the deadline: after the grace, reading stops.
  ASSERT_TRUE(tickUntilReady(clock, done)) << "the job waited for the leftover";
  auto events = done.get();
  EXPECT_EQ(chunks(events, "stdout"), std::vector<std::string>{"done\n"});
  EXPECT_EQ(chunks(events, "stderr"), std::vector<std::string>{std::string(kOutputCutOffText)});
  EXPECT_EQ(events.back().exitCode, 0);
}

TEST_F(ScriptJobFlow, ArtifactLimitAndUploadWarning) {
  // Only the upload of f02.txt fails; every other post succeeds.
  reporter.setRefusal([](const SentEvent& e) -> std::optional<std::string> {
    if (e.type == "artifact" && e.name == "f02.txt") return "artifact HTTP 500: full";
    return std::nullopt;
  });
  // 25 files, f10 to f34, plus f02; f02 sorts first.
  auto events = run(job("j1", script("mkdir artifacts\nfor i in $(seq 10 34); do : > "
                                     "artifacts/f$i.txt; done\n: > artifacts/f02.txt\nexit 3\n",
                                     "@echo off\r\nmkdir artifacts\r\nfor /l %%i in (10,1,34) do "
                                     "echo.> artifacts\\f%%i.txt\r\necho.> artifacts\\f02.txt\r\n"
                                     "exit /b 3\r\n")));
  std::vector<std::string> names;
  for (const auto& e : events) {
    if (e.type == "artifact") names.push_back(e.name);
  }
  // f02's failed attempt, then f10 to f29: 1 + 20 = 21. Upload stops after 20 successes, so f30 to
  // f34 are never sent.
  ASSERT_EQ(names.size(), 21u);  // f02 failed and does not count
  EXPECT_EQ(names.front(), "f02.txt");
  EXPECT_EQ(names.back(), "f29.txt");
  ASSERT_GE(events.size(), 2u);
  // The upload failure is reported once, as a stderr line just before the completion.
  const SentEvent& warning = events[events.size() - 2];
  EXPECT_EQ(warning.stream, "stderr");
  EXPECT_EQ(warning.chunk, "Artifact collection warning: artifact HTTP 500: full\n");
  // A failed upload does not replace the script's own status.
  EXPECT_EQ(events.back().exitCode, 3);
  EXPECT_EQ(events.back().error, "exit status 3");
}

TEST_F(ScriptJobFlow, MissingInterpreterFailsWithoutCollecting) {
  TempDir emptyBin;
  // PATH is reduced to an empty directory, so powershell.exe cannot be found.
  standins::ScopedPath onlyEmpty(emptyBin.path(), /*only=*/true);
  Job j = job("j1", "echo never\n");
  j.Shell = "powershell";
  // A file already under artifacts produces no artifact event, so collection did not run.
  j.Files = {{"artifacts/pre.txt", encodeBase64("x")}};
  auto events = run(j);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].exitCode, -1);
  EXPECT_NE(events[0].error.find("powershell.exe"), std::string::npos) << events[0].error;
  // The script file is written before the interpreter is looked up.
  EXPECT_TRUE(platform::statPath(paths::join(jobDir("j1"), "execute.ps1")).has_value());
}

TEST_F(ScriptJobFlow, RelativeWorkDirectory) {
  std::error_code ec;
  stdfs::path previous = stdfs::current_path();
  // The working directory is process-wide; the relative workDir resolves against it, and it is
  // restored before the checks.
  stdfs::current_path(work.path());
  // The backslash separator is used on both builds, and the path still shows in the expected
  // platform form.
  agent.workDir = "rel\\work";
  auto events = run(job("j1", script("pwd -P\n", "@echo off\r\necho %CD%\r\n")));
  stdfs::current_path(previous, ec);
  EXPECT_EQ(events.back().exitCode, 0) << events.back().error;
  std::vector<std::string> out = chunks(events, "stdout");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NE(out[0].find(kWindows ? "rel\\work\\j1" : "rel/work/j1"), std::string::npos) << out[0];
}

TEST_F(ScriptJobFlow, Refusals) {
  Job risky = job("r3", "echo never\n");
  // Refused with -3 even though the digest is also wrong, so the risk level is checked first.
  risky.RiskLevel = 7;
  risky.PayloadSHA256 = "not the digest";
  auto events = run(risky);
  EXPECT_EQ(events.back().exitCode, -3);
  EXPECT_EQ(events.back().error, "risk level 3 jobs are not supported");

  reporter.reset();
  Job tampered = job("r4", "echo never\n");
  tampered.RiskLevel = 1;  // the digest is checked before elevation
  // 64 characters that do not match the payload's digest give -4 with an error starting "expected
  // AAAA".
  tampered.PayloadSHA256 = std::string(64, 'A');
  events = run(tampered);
  EXPECT_EQ(events.back().exitCode, -4);
  // rfind with position 0 tests for a prefix.
  EXPECT_EQ(events.back().error.rfind("job payload SHA-256 mismatch: expected AAAA", 0), 0u);

  // The stand-in's elevation probe answers "not elevated".
  if (kWindows) return;  // Wine: see RiskyJobRunsOnAnElevatedTokenWithoutPowershell
  reporter.reset();
  Job elevated = job("r1", "echo never\n");
  elevated.RiskLevel = 2;
  events = run(elevated);
  EXPECT_EQ(events.back().exitCode, -3);
  EXPECT_EQ(events.back().error, kNotElevatedText);
  // Refused before the job directory is created.
  EXPECT_FALSE(platform::statPath(jobDir("r1")).has_value()) << "nothing may be touched";
}

// Wine has no PowerShell, and its process token is elevated: the token decides, and a risky job
// runs instead of being refused with advice to restart as Administrator.
TEST_F(ScriptJobFlow, RiskyJobRunsOnAnElevatedTokenWithoutPowershell) {
  if (!kWindows) GTEST_SKIP() << "the Linux stand-in answers the elevation probe";
  Job risky = job("r1", "@echo off\r\necho ran\r\n");
  risky.RiskLevel = 1;
  // Under Wine the process token is elevated, so a risk level 1 job runs normally.
  auto events = run(risky);
  EXPECT_EQ(chunks(events, "stdout"), (std::vector<std::string>{"ran\n"}));
  EXPECT_EQ(events.back().exitCode, 0);
  EXPECT_EQ(events.back().error, "");
}

TEST_F(ScriptJobFlow, JobsRunOneAtATime) {
  auto first = std::async(std::launch::async, [&] {
    execute(agent, job("a", script("echo a-start\nsleep 1\necho a-end\n",
                                   "@echo off\r\necho a-start\r\nping -n 2 127.0.0.1 >nul\r\n"
                                   "echo a-end\r\n")));
  });
  // Waits for a's first output, so job a is running before b is submitted.
  ASSERT_TRUE(reporter.waitFor([](const auto& events) { return !events.empty(); }, 60s));
  auto second = std::async(std::launch::async, [&] {
    execute(agent, job("b", script("echo b\n", "@echo off\r\necho b\r\n")));
  });
  first.get();
  second.get();
  std::vector<std::string> order;
  for (const auto& e : reporter.events()) order.push_back(e.jobId + ":" + e.type);
  // All of b's events follow a's completion, so b's execute waited for a to finish.
  EXPECT_EQ(order, (std::vector<std::string>{"a:output", "a:output", "a:completed", "b:output",
                                             "b:completed"}));
}

}  // namespace
}  // namespace ostrel
