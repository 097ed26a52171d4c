#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/host.h"
#include "platform/platform_test_util.h"
#include "tests/support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/posix/posix_support.h"
#endif

namespace ostrel::platform {
namespace {

using namespace std::chrono_literals;
using standins::ScopedEnv;
using testing::kExeSuffix;
using testing::kPathListSeparator;
using testing::kWindows;
using testing::normalized;
using testing::ScopedCurrentDir;
using testing::shellArgs;
using testing::shellProgram;

// Generous bounds for a loaded machine (and Wine); a run that works ends long before them.
constexpr auto kRunBound = 60s;

std::string readAll(PipeReader& pipe) {
  std::string out;
  char buffer[4096];
  for (;;) {
    auto n = pipe.read(buffer, sizeof buffer);
    EXPECT_TRUE(n) << n.error().text;
    if (!n || *n == 0) return out;
    out.append(buffer, *n);
  }
}

// What argv_echo prints for one argument.
std::string echoed(const std::string& arg) {
  std::string out = "\"";
  for (unsigned char c : arg) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"\n";
}

// Polls `condition` until it holds or `bound` has passed; the last answer.
template <typename Condition>
bool eventually(Condition condition, std::chrono::steady_clock::duration bound = kRunBound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return condition();
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A child that starts a long-running process of its own (a grandchild) in the background, which
// keeps the child's output pipes open, and then runs for a long while itself. The grandchild is
// seen from outside: on POSIX by the pid it leaves in a file, on Windows by the file it holds open
// (a file some process has open cannot be opened without sharing).
// The child's command line works in `dir` (its working directory, or the current directory).
class TreeInDir {
 public:
  explicit TreeInDir(const TempDir& dir) : dir_(dir) {
    if (kWindows) {
      EXPECT_TRUE(writeFile(dir_.file("grandchild.cmd"), "@ping -n 600 127.0.0.1 >held.txt\r\n"));
    }
  }

  std::vector<std::string> args() const {
    if (kWindows) return shellArgs("start /b cmd /d /c grandchild.cmd& ping -n 600 127.0.0.1 >nul");
    return shellArgs("sleep 600 & echo $! >'" + dir_.file("pid") + "'; wait");
  }

  // The grandchild has been started (whether or not it still runs).
  bool grandchildStarted() const {
    auto seen = readFile(dir_.file(kWindows ? "held.txt" : "pid"));
    return kWindows ? seen.has_value() : seen && !seen->empty();
  }

  // The grandchild runs (it has started and not ended).
  bool grandchildRunning() const {
#ifdef _WIN32
    HANDLE h =
        ::CreateFileW(std::filesystem::path(dir_.file("held.txt")).wstring().c_str(), GENERIC_READ,
                      0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      ::CloseHandle(h);
      return false;
    }
    return ::GetLastError() == ERROR_SHARING_VIOLATION;
#else
    auto pid = readFile(dir_.file("pid"));
    if (!pid || pid->empty() || pid->back() != '\n') return false;
    auto stat = readFile("/proc/" + pid->substr(0, pid->size() - 1) + "/stat");
    if (!stat) return false;
    std::size_t paren = stat->rfind(')');
    // A zombie has ended; only its parent (init, or whoever adopted it) has not collected it yet.
    return paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] != 'Z' &&
           (*stat)[paren + 2] != 'X';
#endif
  }

 private:
  const TempDir& dir_;
};

std::string copyOfArgvEcho(const TempDir& dir, const std::string& rel) {
  std::string target = dir.file(rel);
  std::filesystem::copy_file(testing::argvEchoPath(), target);
  return target;
}

TEST(FindOnPath, SearchesOnlyAbsolutePathEntries) {
  TempDir dir;
  ASSERT_TRUE(createDirectories(dir.file("bin")));
  const std::string tool = copyOfArgvEcho(dir, std::string("bin/ostrel-tool") + kExeSuffix);
  const std::string name = std::string("ostrel-tool") + kExeSuffix;
  // The current directory holds the program too; it must never be used.
  copyOfArgvEcho(dir, name);
  ScopedCurrentDir cwd(dir.path());

  struct Case {
    std::string path;
    bool found;
  };
  const std::string sep(1, kPathListSeparator);
  const Case cases[] = {
      {"", false},
      {".", false},
      {sep + "." + sep, false},
      {"bin", false},
      {dir.file("nothing-here") + sep + dir.file("bin"), true},
      {"." + sep + dir.file("bin"), true},
  };
  for (const Case& c : cases) {
    ScopedEnv path("PATH", c.path);
    auto found = findOnPath(name);
    ASSERT_EQ(found.has_value(), c.found) << "PATH=" << c.path;
    if (c.found) {
      EXPECT_EQ(std::filesystem::path(*found), std::filesystem::path(tool)) << c.path;
    } else {
      EXPECT_TRUE(found.error().notFound());
      EXPECT_EQ(found.error().text, "exec: \"" + name + "\": executable file not found in " +
                                        (kWindows ? "%PATH%" : "$PATH"));
    }
  }
  // A name with a separator is relative to the current directory: refused as well.
  ScopedEnv path("PATH", dir.file("bin"));
  EXPECT_FALSE(findOnPath(std::string(".") + (kWindows ? "\\" : "/") + name));
  // An absolute name is taken as it is.
  EXPECT_TRUE(findOnPath(tool));
}

TEST(FindOnPath, PlatformRules) {
  TempDir dir;
  ASSERT_TRUE(createDirectories(dir.file("first")));
  ASSERT_TRUE(createDirectories(dir.file("second")));
  const std::string sep(1, kPathListSeparator);
  ScopedEnv path("PATH", dir.file("first") + sep + dir.file("second"));
  if (kWindows) {
    // The extensions of PATHEXT are tried in order; a name with an extension is tried as is.
    copyOfArgvEcho(dir, "second\\tool.exe");
    ScopedEnv pathext("PATHEXT", ".com;.exe");
    auto found = findOnPath("tool");
    ASSERT_TRUE(found) << found.error().text;
    EXPECT_EQ(std::filesystem::path(*found), std::filesystem::path(dir.file("second\\tool.exe")));
    EXPECT_TRUE(findOnPath("TOOL.EXE"));
  } else {
    // A file that can't be executed, or a directory, is passed over.
    ASSERT_TRUE(writeFile(dir.file("first/tool"), "#!/bin/sh\n"));
    ASSERT_TRUE(createDirectories(dir.file("first/dir-tool")));
    copyOfArgvEcho(dir, "second/tool");
    auto found = findOnPath("tool");
    ASSERT_TRUE(found) << found.error().text;
    EXPECT_EQ(*found, dir.file("second/tool"));
    EXPECT_FALSE(findOnPath("dir-tool"));
  }
}

TEST(RunCombined, ArgumentsRoundTrip) {
  const std::vector<std::string> args = {
      "plain",
      "",
      "two words",
      " leading and trailing ",
      "tab\there",
      "quote\"inside",
      "\"",
      "\"\"",
      R"(C:\dir\)",
      R"(C:\dir with blank\)",
      R"(back\\"slash)",
      R"(\\server\share)",
      "\\",
      "a&b|c<d>e^f%PATH%",
      "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC",
      "",
  };
  CombinedRun run = runCombined(testing::argvEchoPath(), args, kRunBound);
  ASSERT_FALSE(run.error) << run.error->text;
  std::string expected;
  for (const std::string& arg : args) expected += echoed(arg);
  EXPECT_EQ(run.output, expected);
}

TEST(RunCombined, OutcomesOfARun) {
  struct Case {
    std::string name;
    std::string program;
    std::vector<std::string> args;
    std::string output;  // normalized
    std::string runError;
  };
  const std::string missing = std::string("ostrel-no-such-program") + kExeSuffix;
  const Case cases[] = {
      {"success", shellProgram(), shellArgs("echo hi"), "hi\n", ""},
      {"both streams in the order written", shellProgram(),
       shellArgs(kWindows ? "echo 1& echo 2 1>&2& echo 3" : "echo 1; echo 2 >&2; echo 3"),
       "1\n2\n3\n", ""},
      {"non-zero status", shellProgram(),
       shellArgs(kWindows ? "echo out& exit 7" : "echo out; exit 7"), "out\n", "exit status 7"},
      {"not found",
       missing,
       {},
       "",
       "exec: \"" + missing + "\": executable file not found in " +
           (kWindows ? "%PATH%" : "$PATH")},
  };
  for (const Case& c : cases) {
    CombinedRun run = runCombined(c.program, c.args, kRunBound);
    EXPECT_EQ(normalized(run.output), c.output) << c.name;
    EXPECT_EQ(run.error ? run.error->text : "", c.runError) << c.name;
    EXPECT_FALSE(run.timedOut()) << c.name;
  }
}

TEST(RunCombined, StandardInputIsEmpty) {
  // Reading standard input ends at once: the child gets the null device, not ours.
  CombinedRun run = kWindows
                        ? runCombined("cmd.exe", {"/d", "/c", "findstr x& echo end"}, kRunBound)
                        : runCombined("sh", {"-c", "cat; echo end"}, kRunBound);
  EXPECT_FALSE(run.timedOut());
  EXPECT_EQ(normalized(run.output), "end\n");
}

TEST(RunCombined, TerminatesAtTheDeadline) {
  auto started = std::chrono::steady_clock::now();
  CombinedRun run = runCombined(testing::longProgram(), testing::longArgs(), 500ms);
  EXPECT_TRUE(run.timedOut());
  ASSERT_TRUE(run.error);
  // A child terminated at the deadline reports status 1 on every build.
  EXPECT_EQ(run.error->text, "exit status 1");
  EXPECT_LT(std::chrono::steady_clock::now() - started, kRunBound);
}

TEST(RunCombined, KeepsOutputWrittenBeforeTheDeadline) {
  // The grandchild that keeps the pipe open is not waited for beyond a short grace.
  CombinedRun run =
      kWindows ? runCombined("cmd.exe", {"/d", "/c", "echo before& ping -n 10 127.0.0.1 >nul"}, 2s)
               : runCombined("sh", {"-c", "echo before; sleep 10; echo after"}, 2s);
  EXPECT_TRUE(run.timedOut());
  EXPECT_EQ(normalized(run.output), "before\n");
}

TEST(RunCombined, SystemPrograms) {
  if (!kWindows) GTEST_SKIP() << "cmd.exe and reg.exe are Windows programs";
  CombinedRun echo = runCombined("cmd.exe", {"/c", "echo hi"}, kRunBound);
  EXPECT_FALSE(echo.error);
  EXPECT_EQ(echo.output, "hi\r\n");
  CombinedRun reg = runCombined(
      "reg.exe", {"query", R"(HKLM\SOFTWARE\Microsoft\Cryptography)", "/v", "MachineGuid"},
      kRunBound);
  EXPECT_FALSE(reg.error) << reg.error->text;
  EXPECT_NE(reg.output.find("MachineGuid"), std::string::npos) << reg.output;
  EXPECT_NE(reg.output.find("REG_SZ"), std::string::npos) << reg.output;
}

TEST(Spawn, SeparatePipesEnvironmentDirectoryAndStatus) {
  TempDir dir;
  SpawnOptions options;
  options.program = shellProgram();
  options.args = shellArgs(kWindows ? "echo %OSTREL_PROBE%& cd& echo err 1>&2& exit 3"
                                    : "echo \"$OSTREL_PROBE\"; pwd; echo err >&2; exit 3");
  options.workDir = dir.path();
  options.environment = environment();
  options.environment.push_back("OSTREL_PROBE=value with blanks");
  auto child = spawn(options);
  ASSERT_TRUE(child) << child.error().text;
  std::string out = readAll((*child)->stdoutPipe());
  std::string err = readAll((*child)->stderrPipe());
  auto status = (*child)->waitUntil(std::chrono::steady_clock::now() + kRunBound);
  ASSERT_TRUE(status) << status.error().text;
  ASSERT_TRUE(*status);
  EXPECT_EQ(**status, 3u);
  std::erase(out, '\r');
  std::string expectedDir = std::filesystem::canonical(dir.path()).string();
  EXPECT_EQ(out, "value with blanks\n" + expectedDir + "\n");
  EXPECT_EQ(normalized(err), "err\n");
}

TEST(Spawn, EnvironmentIsExactlyTheGivenOne) {
  ScopedEnv inherited("OSTREL_ONLY_IN_AGENT", "agent");
  SpawnOptions options;
  options.program = shellProgram();
  options.args =
      shellArgs(kWindows ? "echo [%OSTREL_ONLY_IN_AGENT%][%OSTREL_CUT%][%OSTREL_SMUGGLED%]"
                         : "echo \"[$OSTREL_ONLY_IN_AGENT][$OSTREL_CUT][$OSTREL_SMUGGLED]\"");
  for (const std::string& entry : environment()) {
    if (!entry.starts_with("OSTREL_ONLY_IN_AGENT=")) options.environment.push_back(entry);
  }
  // An entry ends at a NUL inside it: what follows never becomes a variable of its own. Given
  // out of order, as a caller appends its own variables.
  options.environment.insert(options.environment.begin(),
                             std::string("OSTREL_CUT=kept\0OSTREL_SMUGGLED=yes", 35));
  auto child = spawn(options);
  ASSERT_TRUE(child) << child.error().text;
  std::string out = readAll((*child)->stdoutPipe());
  ASSERT_TRUE((*child)->waitUntil(std::chrono::steady_clock::now() + kRunBound));
  EXPECT_EQ(normalized(out),
            kWindows ? "[%OSTREL_ONLY_IN_AGENT%][kept][%OSTREL_SMUGGLED%]\n" : "[][kept][]\n");
}

TEST(RunCombined, TheEnrollmentTokenStaysWithTheAgent) {
  // Every child is started through spawn, which leaves the token out (on Windows whatever the
  // spelling of its name); what a child starts inherits from the child.
  ScopedEnv token(kWindows ? "ostrel_Enrollment_Token" : "OSTREL_ENROLLMENT_TOKEN", "secret");
  CombinedRun run = runCombined(shellProgram(),
                                shellArgs(kWindows ? "echo [%OSTREL_ENROLLMENT_TOKEN%]"
                                                   : "echo \"[$OSTREL_ENROLLMENT_TOKEN]\""),
                                kRunBound);
  ASSERT_FALSE(run.error) << run.error->text;
  EXPECT_EQ(normalized(run.output), kWindows ? "[%OSTREL_ENROLLMENT_TOKEN%]\n" : "[]\n");
}

TEST(Spawn, ScriptPathWithABlank) {
  // The form the script runner uses for cmd.exe; on POSIX the flag changes nothing.
  TempDir dir;
  ASSERT_TRUE(createDirectories(dir.file("with blank")));
  std::string script = dir.file(kWindows ? "with blank\\run.cmd" : "with blank/run.sh");
  ASSERT_TRUE(writeFile(script, kWindows ? "@echo ran %~nx0\r\n" : "echo ran run.sh\n"));
  SpawnOptions options;
  options.program = shellProgram();
  options.args = kWindows ? std::vector<std::string>{"/d", "/s", "/c", script}
                          : std::vector<std::string>{script};
  options.wrapLastArgumentForCmd = true;
  options.workDir = dir.path();
  options.environment = environment();
  auto child = spawn(options);
  ASSERT_TRUE(child) << child.error().text;
  std::string out = readAll((*child)->stdoutPipe());
  std::string err = readAll((*child)->stderrPipe());
  auto status = (*child)->waitUntil(std::chrono::steady_clock::now() + kRunBound);
  ASSERT_TRUE(status && *status);
  EXPECT_EQ(**status, 0u) << err;
  EXPECT_EQ(normalized(out), kWindows ? "ranrun.cmd\n" : "ranrun.sh\n");
}

TEST(Spawn, StartFailures) {
  SpawnOptions options;
  options.program = std::string("ostrel-no-such-program") + kExeSuffix;
  auto missing = spawn(options);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().notFound());

  TempDir dir;
  options.program = shellProgram();
  options.args = shellArgs("echo x");
  options.workDir = dir.file("no-such-directory");
  options.environment = environment();
  auto badDir = spawn(options);
  EXPECT_FALSE(badDir);
}

TEST(Spawn, DeadlineTerminateAndClosePipes) {
  SpawnOptions options;
  options.program = testing::longProgram();
  options.args = testing::longArgs();
  options.environment = environment();
  auto child = spawn(options);
  ASSERT_TRUE(child) << child.error().text;

  // A reader blocked on a pipe that never ends returns once the pipes are closed.
  auto reader = std::async(std::launch::async, [&] { return readAll((*child)->stdoutPipe()); });
  auto early = (*child)->waitUntil(std::chrono::steady_clock::now() + 200ms);
  ASSERT_TRUE(early);
  EXPECT_FALSE(*early) << "the child ended on its own";

  (*child)->closePipes();
  bool readerReturned = reader.wait_for(kRunBound) == std::future_status::ready;
  EXPECT_TRUE(readerReturned);
  (*child)->terminate();
  auto status = (*child)->waitUntil(std::chrono::steady_clock::now() + kRunBound);
  ASSERT_TRUE(status);
  ASSERT_TRUE(*status);
  EXPECT_EQ(**status, 1u);
  char byte;
  auto after = (*child)->stderrPipe().read(&byte, 1);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, 0u);
}

TEST(Spawn, ClosingThePipesHandsOverWhatTheyStillHold) {
  // The child writes its lines, nobody reads them, and it keeps the pipe open: once the pipes are
  // closed, a read hands over what the pipe held, then the end, without waiting for the child.
  TempDir dir;
  const std::string marker = dir.file("written");
  const int lines = kWindows ? 300 : 1000;
  SpawnOptions options;
  options.program = testing::shellProgram();
  options.args =
      testing::shellArgs(kWindows ? "(for /l %i in (1,1,300) do @echo %i) & type nul > " + marker +
                                        " & ping -n 60 127.0.0.1 > nul"
                                  : "seq 1 1000; : > '" + marker + "'; exec sleep 60");
  options.environment = environment();
  auto child = spawn(options);
  ASSERT_TRUE(child) << child.error().text;
  std::string expected;
  for (int i = 1; i <= lines; ++i) expected += std::to_string(i) + "\n";
  for (int i = 0; i < 6000 && !statPath(marker); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(statPath(marker)) << "the child never wrote its lines";

  (*child)->closePipes();
  auto reader = std::async(std::launch::async, [&] { return readAll((*child)->stdoutPipe()); });
  bool readerReturned = reader.wait_for(kRunBound) == std::future_status::ready;
  EXPECT_TRUE(readerReturned) << "a closed pipe never waits for its writer";
  if (readerReturned) {
    EXPECT_EQ(testing::normalized(reader.get()), expected);
  }
  (*child)->terminate();
  auto status = (*child)->waitUntil(std::chrono::steady_clock::now() + kRunBound);
  ASSERT_TRUE(status);
  EXPECT_TRUE(*status);
}

TEST(Spawn, ChildrenInheritOnlyTheirOwnPipes) {
  // Two children start at the same moment from two tasks. If the long-running one inherited
  // the short one's write end, the short one's pipes would end only when the long one ends.
  for (int round = 0; round < 5; ++round) {
    // Both tasks wait for one signal. (Not a std::latch: with MinGW's libstdc++ 12, a latch's
    // waiter has been seen to sleep on after both had arrived, stalling this test under Wine.)
    std::promise<void> signal;
    std::shared_future<void> go = signal.get_future().share();
    std::unique_ptr<Child> longChild;
    std::unique_ptr<Child> shortChild;
    std::thread startLong([&] {
      SpawnOptions options;
      options.program = testing::longProgram();
      options.args = testing::longArgs();
      options.environment = environment();
      go.wait();
      auto started = spawn(options);
      if (started) longChild = std::move(*started);
    });
    std::thread startShort([&] {
      SpawnOptions options;
      options.program = shellProgram();
      options.args = shellArgs("echo short");
      options.environment = environment();
      go.wait();
      auto started = spawn(options);
      if (started) shortChild = std::move(*started);
    });
    signal.set_value();
    startLong.join();
    startShort.join();
    ASSERT_TRUE(longChild && shortChild) << "round " << round;
    // Read with a bound: output that something else holds open fails the test, saying who still
    // runs, instead of stalling it.
    auto out = std::async(std::launch::async, [&] { return readAll(shortChild->stdoutPipe()); });
    auto err = std::async(std::launch::async, [&] { return readAll(shortChild->stderrPipe()); });
    const auto bound = std::chrono::steady_clock::now() + kRunBound;
    if (out.wait_until(bound) != std::future_status::ready ||
        err.wait_until(bound) != std::future_status::ready) {
      auto shortEnded = shortChild->waitUntil(std::chrono::steady_clock::now());
      auto longEnded = longChild->waitUntil(std::chrono::steady_clock::now());
      ADD_FAILURE() << "the short child's output did not end, round " << round
                    << "; the short child had " << (shortEnded && *shortEnded ? "" : "not ")
                    << "exited, the long one had " << (longEnded && *longEnded ? "" : "not ")
                    << "exited";
      shortChild->closePipes();
    }
    EXPECT_EQ(normalized(out.get()), "short\n");
    EXPECT_EQ(err.get(), "");
    auto longStatus = longChild->waitUntil(std::chrono::steady_clock::now());
    ASSERT_TRUE(longStatus);
    EXPECT_FALSE(*longStatus) << "the short child's pipes ended only with the long one, round "
                              << round;
    longChild->terminate();
    ASSERT_TRUE(shortChild->waitUntil(std::chrono::steady_clock::now() + kRunBound));
  }
}

TEST(RunCombined, ConcurrentRunsKeepTheirOwnOutput) {
  std::vector<std::future<CombinedRun>> runs;
  for (int i = 0; i < 4; ++i) {
    runs.push_back(std::async(std::launch::async, [i] {
      return runCombined(shellProgram(), shellArgs("echo run" + std::to_string(i)), kRunBound);
    }));
  }
  for (int i = 0; i < 4; ++i) {
    CombinedRun run = runs[i].get();
    EXPECT_FALSE(run.error);
    EXPECT_EQ(normalized(run.output), "run" + std::to_string(i) + "\n");
  }
}

TEST(RunCombined, TheDeadlineEndsTheChildsWholeTree) {
  TempDir dir;
  TreeInDir tree(dir);
  ScopedCurrentDir cwd(dir.path());  // runCombined's child works in the agent's directory
  // The grandchild must be under way before the deadline; a slow start only makes the run longer.
  CombinedRun run = runCombined(shellProgram(), tree.args(), kWindows ? 10s : 3s);
  EXPECT_TRUE(run.timedOut());
  ASSERT_TRUE(tree.grandchildStarted()) << "the grandchild had not started by the deadline";
  EXPECT_TRUE(eventually([&] { return !tree.grandchildRunning(); }))
      << "a process the child started outlived the deadline";
}

TEST(Spawn, TerminateEndsTheWholeTree) {
  TempDir dir;
  TreeInDir tree(dir);
  SpawnOptions options;
  options.program = shellProgram();
  options.args = tree.args();
  options.workDir = dir.path();
  options.environment = environment();
  auto child = spawn(options);
  ASSERT_TRUE(child) << child.error().text;
  ASSERT_TRUE(eventually([&] { return tree.grandchildRunning(); })) << "the grandchild never ran";
  auto out = std::async(std::launch::async, [&] { return readAll((*child)->stdoutPipe()); });
  auto err = std::async(std::launch::async, [&] { return readAll((*child)->stderrPipe()); });

  (*child)->terminate();
  auto status = (*child)->waitUntil(std::chrono::steady_clock::now() + kRunBound);
  ASSERT_TRUE(status && *status);
  EXPECT_EQ(**status, 1u);
  EXPECT_TRUE(eventually([&] { return !tree.grandchildRunning(); }))
      << "a process the child started outlived terminate()";
  // Every process that held the output pipes is gone, so both end without closePipes().
  bool ended = out.wait_for(kRunBound) == std::future_status::ready &&
               err.wait_for(kRunBound) == std::future_status::ready;
  EXPECT_TRUE(ended) << "something still holds the output pipes";
  if (!ended) (*child)->closePipes();
}

TEST(Spawn, AChildThatExitsLeavesWhatItStartedRunning) {
  // Ending the child's group is for a child that did not exit: an installer a script started and
  // left behind keeps running after the script, and after the Child is gone.
  TempDir dir;
  SpawnOptions options;
  options.program = shellProgram();
  ASSERT_TRUE(writeFile(dir.file("leftover.cmd"),
                        "@ping -n 3 127.0.0.1 >nul\r\n@echo survived>marker.txt\r\n"));
  options.args = kWindows
                     ? shellArgs("start /b cmd /d /c leftover.cmd >nul 2>&1& exit 0")
                     : shellArgs("(sleep 1; echo survived >marker.txt) >/dev/null 2>&1 & exit 0");
  options.workDir = dir.path();
  options.environment = environment();
  auto child = spawn(options);
  ASSERT_TRUE(child) << child.error().text;
  auto status = (*child)->waitUntil(std::chrono::steady_clock::now() + kRunBound);
  ASSERT_TRUE(status && *status);
  EXPECT_EQ(**status, 0u);
  (*child)->terminate();  // after the exit was reported: changes nothing
  child->reset();
  EXPECT_TRUE(eventually([&] {
    auto marker = readFile(dir.file("marker.txt"));
    return marker && normalized(*marker) == "survived\n";
  })) << "the process the child left running was ended";
}

TEST(Spawn, ChildrenGetOnlyTheStandardDescriptors) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows children get an explicit handle list (ChildrenInheritOnlyTheirOwnPipes)";
#else
  // Descriptors this process holds as a library might leave them: without close-on-exec.
  ScopedFd plain(::open("/dev/null", O_RDONLY));
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ScopedFd one(pair[0]);
  ScopedFd two(pair[1]);
  ASSERT_TRUE(plain.valid());
  ASSERT_EQ(::fcntl(plain.get(), F_GETFD) & FD_CLOEXEC, 0);

  // The shell lists its own descriptors; the one it used to read the directory is closed again
  // by the time each entry is checked.
  const std::string list =
      "for f in /proc/$$/fd/*; do if [ -e \"$f\" ]; then echo \"${f##*/}\"; fi; done";
  CombinedRun run = runCombined("sh", {"-c", list}, kRunBound);
  EXPECT_FALSE(run.error) << run.error->text;
  EXPECT_EQ(run.output, "0\n1\n2\n") << "runCombined";

  SpawnOptions options;
  options.program = "sh";
  options.args = {"-c", list};
  options.environment = environment();
  auto child = spawn(options);
  ASSERT_TRUE(child) << child.error().text;
  EXPECT_EQ(readAll((*child)->stdoutPipe()), "0\n1\n2\n") << "spawn";
  EXPECT_EQ(readAll((*child)->stderrPipe()), "");
  ASSERT_TRUE((*child)->waitUntil(std::chrono::steady_clock::now() + kRunBound));
#endif
}

}  // namespace
}  // namespace ostrel::platform
