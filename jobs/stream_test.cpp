#include "jobs/stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "jobs/script_job.h"
#include "jobs/testing/recording_reporter.h"
#include "platform/stream_group.h"
#include "tests/support/manual_clock.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using platform::StreamGroup;

// A pipe that hands out scripted reads: chunks of bytes, then the end or an error.
class ScriptedPipe : public platform::PipeReader {
 public:
  ScriptedPipe(std::vector<std::string> chunks, std::optional<std::string> error = std::nullopt)
      : chunks_(chunks.begin(), chunks.end()), error_(std::move(error)) {}

  Result<std::size_t> read(char* buffer, std::size_t size) override {
    ++reads;
    if (chunks_.empty()) {
      if (error_) return fail(*error_);
      return std::size_t{0};
    }
    std::string& front = chunks_.front();
    std::size_t n = std::min(size, front.size());
    std::memcpy(buffer, front.data(), n);
    front.erase(0, n);
    if (front.empty()) chunks_.pop_front();
    return n;
  }

  int reads = 0;

 private:
  std::deque<std::string> chunks_;
  std::optional<std::string> error_;
};

using Posts = std::vector<std::pair<std::string, std::string>>;

// Pumps `pipe` through a recording reporter; `hold` sees each report before it is recorded.
Posts pump(ScriptedPipe& pipe, std::string_view name, StreamGroup& group,
           std::function<void(const test::SentEvent&)> hold = nullptr) {
  test::RecordingReporter reporter;
  reporter.setHold(std::move(hold));
  platform::OutputPort port(pipe, group);
  JobReport report(reporter, "j1");
  pumpLines(port, name, report);
  Posts posts;
  for (const auto& e : reporter.events()) {
    EXPECT_EQ(e.jobId, "j1");
    EXPECT_EQ(e.notice, e.stream == "stderr" && e.chunk.starts_with("stream error: ")) << e.chunk;
    posts.emplace_back(e.stream, e.chunk);
  }
  return posts;
}

TEST(PumpLines, PostsLinesAndFaults) {
  const std::string tooLong(1024 * 1024, 'x');
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::optional<std::string> readError;
    Posts posts;
  };
  const Case cases[] = {
      {"lines across reads",
       {"a\r", "\nb", "\n", "c"},
       std::nullopt,
       {{"stdout", "a\n"}, {"stdout", "b\n"}, {"stdout", "c\n"}}},
      {"empty output", {}, std::nullopt, {}},
      {"read error posts the partial line first",
       {"a\nhalf\r"},
       "pipe broke",
       {{"stdout", "a\n"}, {"stdout", "half\n"}, {"stderr", "stream error: pipe broke\n"}}},
      {"read error with nothing pending",
       {"a\n"},
       "pipe broke",
       {{"stdout", "a\n"}, {"stderr", "stream error: pipe broke\n"}}},
      {"too long on stdout is reported on stderr, and costs that line only",
       {"ok\n", tooLong, "rest of it\n", "next\n"},
       std::nullopt,
       {{"stdout", "ok\n"},
        {"stderr", "stream error: line exceeds 1048576 bytes\n"},
        {"stdout", "next\n"}}},
      {"output ends inside the skipped line",
       {tooLong, "rest"},
       std::nullopt,
       {{"stderr", "stream error: line exceeds 1048576 bytes\n"}}},
  };
  for (const Case& c : cases) {
    ScriptedPipe pipe(c.chunks, c.readError);
    StreamGroup group(1, systemClock());
    EXPECT_EQ(pump(pipe, "stdout", group), c.posts) << c.name;
  }
}

TEST(PumpLines, AfterTheCutOffLinesAreCountedNotPosted) {
  const std::string tooLong(1024 * 1024, 'x');
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    Posts posts;
    std::uint64_t dropped;
  };
  // The runner cuts the output off while "b" is being posted; that post still goes through.
  const Case cases[] = {
      {"lines and a partial one", {"a\nb\nc\n", "d\ne"}, {{"stdout", "a\n"}, {"stdout", "b\n"}}, 3},
      {"a partial line read before the cut-off, with nothing after it, is posted at it",
       {"a\nb\nlast"},
       {{"stdout", "a\n"}, {"stdout", "b\n"}, {"stdout", "last\n"}},
       0},
      {"a line whose rest comes after the cut-off is counted, not posted in part",
       {"a\nb\nlast", "more\n", "x\ny"},
       {{"stdout", "a\n"}, {"stdout", "b\n"}},
       3},
      {"a partial line after a dropped one is counted",
       {"a\nb\nc\npart"},
       {{"stdout", "a\n"}, {"stdout", "b\n"}},
       2},
      {"no fault notice either",
       {"a\nb\n", tooLong, "\nc\n"},
       {{"stdout", "a\n"}, {"stdout", "b\n"}},
       2},
  };
  for (const Case& c : cases) {
    ScriptedPipe pipe(c.chunks, "closed by the runner");
    StreamGroup group(1, systemClock());
    Posts posts = pump(pipe, "stdout", group, [&](const test::SentEvent& e) {
      if (e.chunk == "b\n") group.cutOff();
    });
    EXPECT_EQ(posts, c.posts) << c.name;
    EXPECT_EQ(group.dropped(), c.dropped) << c.name;
  }
}

TEST(OutputCutOffNotice, SaysWhyAndHowManyLinesWereDropped) {
  struct Case {
    bool deadlinePassed;
    std::uint64_t dropped;
    std::string notice;
  };
  const std::string held =
      "output capture stopped: the script's output stayed open after it ended (a process it "
      "started may still hold it)";
  const Case cases[] = {
      {true, 0, "output capture stopped after the deadline; lines dropped: 0\n"},
      {true, 1048576, "output capture stopped after the deadline; lines dropped: 1048576\n"},
      {false, 0, held + "\n"},
      {false, 3, held + "; lines dropped: 3\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outputCutOffNotice(c.deadlinePassed, c.dropped), c.notice)
        << c.deadlinePassed << " " << c.dropped;
  }
}

TEST(StreamGroup, WaitsForEveryStream) {
  StreamGroup group(2, systemClock());
  std::thread a([&] { group.countDown(); });
  std::thread b([&] { group.countDown(); });
  EXPECT_TRUE(group.waitUntil(systemClock().now() + 60s));
  EXPECT_EQ(group.waitWhileBusy(1s, systemClock().now() + 60s), StreamGroup::DrainEnd::AllDone);
  a.join();
  b.join();
}

// How far the clock had to move, one second at a time, until the wait ended as `expected`.
std::chrono::seconds ticksUntil(test::ManualClock& clock,
                                std::future<StreamGroup::DrainEnd>& waited,
                                StreamGroup::DrainEnd expected) {
  const auto start = clock.now();
  for (int i = 0; i < 5000 && waited.wait_for(2ms) != std::future_status::ready; ++i) {
    clock.advance(1s);
  }
  EXPECT_EQ(waited.get(), expected);
  return std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start);
}

TEST(StreamGroup, GivesUpOnlyWhenIdleOrAtTheHardLimit) {
  test::ManualClock clock;
  {
    // Nothing happens: gives up once the idle time has passed, long before the hard limit.
    StreamGroup group(1, clock);
    auto waited =
        std::async(std::launch::async, [&] { return group.waitWhileBusy(5s, clock.now() + 600s); });
    auto elapsed = ticksUntil(clock, waited, StreamGroup::DrainEnd::Quiet);
    EXPECT_GE(elapsed, 5s);
    EXPECT_LT(elapsed, 100s);
  }
  {
    // A post under way is progress: only the hard limit ends the wait.
    StreamGroup group(1, clock);
    ScriptedPipe pipe({});
    platform::OutputPort port(pipe, group);
    platform::OutputPort::Posting posting = port.posting();
    auto waited =
        std::async(std::launch::async, [&] { return group.waitWhileBusy(1s, clock.now() + 300s); });
    EXPECT_GE(ticksUntil(clock, waited, StreamGroup::DrainEnd::HardLimit), 300s);
  }
}

}  // namespace
}  // namespace ostrel
