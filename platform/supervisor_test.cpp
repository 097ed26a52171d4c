// The supervisor on a clock the test moves, over a child the test plays: when it decides an exit,
// a deadline or a stop, and that no wait of it goes unbounded.
#include "platform/supervisor.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/manual_clock.h"

namespace ostrel::platform {
namespace {

using namespace std::chrono_literals;

// A pipe that stays open until closed, handing out what was pushed into it.
class HeldPipe final : public PipeReader {
 public:
  Result<std::size_t> read(char* buffer, std::size_t size) override {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !data_.empty() || closed_; });
    std::size_t n = std::min(size, data_.size());
    data_.copy(buffer, n);
    data_.erase(0, n);
    return n;
  }
  void push(std::string bytes) {
    std::lock_guard lock(mu_);
    data_ += bytes;
    changed_.notify_all();
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::string data_;
  bool closed_ = false;
};

// A child the test plays. Its exit closes its pipes unless `leftoverHoldsPipes`; terminate()
// ends it with status 1 unless it is `stuck` (asleep in the kernel, say).
class PlayedChild final : public Child {
 public:
  bool stuck = false;
  bool leftoverHoldsPipes = false;
  std::function<void()> onFirstWait;  // runs at the start of the first wait

  PipeReader& stdoutPipe() override { return out; }
  PipeReader& stderrPipe() override { return err; }

  Result<std::optional<std::uint32_t>> waitUntil(
      std::chrono::steady_clock::time_point limit) override {
    if (onFirstWait) std::exchange(onFirstWait, nullptr)();
    std::unique_lock lock(mu_);
    changed_.wait_until(lock, limit, [&] { return status_.has_value(); });
    return status_;
  }
  void terminate() override {
    std::lock_guard lock(mu_);
    terminated = true;
    terminatedOn_ = std::this_thread::get_id();
    if (!stuck && !status_) endLocked(1);
  }
  void closePipes() override {
    out.close();
    err.close();
  }

  void exit(std::uint32_t status) {
    std::lock_guard lock(mu_);
    endLocked(status);
  }
  bool wasTerminated() {
    std::lock_guard lock(mu_);
    return terminated;
  }
  std::thread::id terminatedOn() {
    std::lock_guard lock(mu_);
    return terminatedOn_;
  }

  HeldPipe out, err;

 private:
  void endLocked(std::uint32_t status) {
    status_ = status;
    if (!leftoverHoldsPipes) {
      out.close();
      err.close();
    }
    changed_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<std::uint32_t> status_;
  bool terminated = false;
  std::thread::id terminatedOn_;
};

std::vector<OutputStream> readBoth(PlayedChild& child, std::string& collected, std::mutex& mu) {
  auto read = [&](OutputPort& port) {
    char buffer[256];
    for (;;) {
      Result<std::size_t> n = port.read(buffer);
      if (!n || *n == 0) return;
      std::lock_guard lock(mu);
      collected.append(buffer, *n);
    }
  };
  return {{child.out, read}, {child.err, read}};
}

TEST(Supervise, DecidesTheEndByWhatHappenedFirst) {
  struct Case {
    std::string name;
    // Plays the child and moves the clock, from the test's task, while the supervisor runs
    // (`beforeStart`: set up before it starts).
    std::function<void(PlayedChild&, test::ManualClock&, std::stop_source&)> play;
    bool beforeStart;
    bool stuck;
    Supervised::End end;
    std::optional<std::uint32_t> status;  // when reaped
    bool terminated;
    std::string error;
  };
  const Case cases[] = {
      {"an exit seen before the deadline counts, however late the clock is read",
       [](PlayedChild& child, test::ManualClock& clock, std::stop_source&) {
         child.onFirstWait = [&] {
           child.exit(0);
           clock.advance(2h);  // the deadline has passed by the time anyone looks
         };
       },
       true, false, Supervised::End::Exited, 0, false, ""},
      {"the deadline ends the child's group",
       [](PlayedChild&, test::ManualClock& clock, std::stop_source&) {
         clock.advanceToNextWaiter();
       },
       false, false, Supervised::End::DeadlinePassed, 1, true, ""},
      {"a stop ends the child's group before the deadline",
       [](PlayedChild&, test::ManualClock& clock, std::stop_source& stop) {
         (void)clock.awaitWaiterAfter(clock.now());
         stop.request_stop();
       },
       false, false, Supervised::End::Stopped, 1, true, ""},
      {"a child that does not go is given up after the terminate wait",
       [](PlayedChild&, test::ManualClock& clock, std::stop_source&) {
         clock.advanceToNextWaiter();  // the deadline; the quiet pipes are cut off
       },
       false, true, Supervised::End::DeadlinePassed, std::nullopt, true,
       std::string(kDidNotEndText)},
      // Not waited for until the deadline (an hour that never comes on this clock).
      {"after a stop a child that does not go is given up after the stop's terminate wait",
       [](PlayedChild&, test::ManualClock& clock, std::stop_source& stop) {
         (void)clock.awaitWaiterAfter(clock.now());
         stop.request_stop();
       },
       false, true, Supervised::End::Stopped, std::nullopt, true, std::string(kDidNotEndText)},
  };
  for (const Case& c : cases) {
    test::ManualClock clock;
    PlayedChild child;
    child.stuck = c.stuck;
    std::stop_source stop;
    std::string collected;
    std::mutex mu;
    Supervision how{.clock = clock,
                    .deadline = clock.now() + 1h,
                    .stop = stop.get_token(),
                    .terminateWait = 100ms,
                    .stopTerminateWait = 100ms};
    if (c.beforeStart) c.play(child, clock, stop);
    auto run = std::async(std::launch::async,
                          [&] { return supervise(child, readBoth(child, collected, mu), how); });
    if (!c.beforeStart) c.play(child, clock, stop);
    ASSERT_EQ(run.wait_for(60s), std::future_status::ready) << c.name;
    Supervised end = run.get();
    EXPECT_EQ(end.end, c.end) << c.name;
    EXPECT_EQ(end.reaped, c.status.has_value()) << c.name;
    if (c.status) {
      EXPECT_EQ(end.status, *c.status) << c.name;
    }
    EXPECT_EQ(child.wasTerminated(), c.terminated) << c.name;
    // The stop's callback only signals: the group is ended on the supervising task.
    if (c.terminated) {
      EXPECT_NE(child.terminatedOn(), std::this_thread::get_id()) << c.name;
    }
    EXPECT_EQ(end.error ? end.error->text : "", c.error) << c.name;
  }
}

TEST(Supervise, OutputIsReadWhileItFlowsAfterTheExitThenCutOffWhenQuiet) {
  test::ManualClock clock;
  PlayedChild child;
  child.leftoverHoldsPipes = true;  // something the child started keeps the pipes open
  std::string collected;
  std::mutex mu;
  Supervision how{.clock = clock, .deadline = clock.now() + 1h};
  auto run = std::async(std::launch::async,
                        [&] { return supervise(child, readBoth(child, collected, mu), how); });
  child.out.push("before\n");
  child.exit(0);
  child.out.push("after\n");
  clock.advance(4s);
  EXPECT_NE(run.wait_for(50ms), std::future_status::ready) << "output still flows";
  clock.advanceToNextWaiter();
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
  Supervised end = run.get();
  EXPECT_EQ(end.end, Supervised::End::Exited);
  EXPECT_TRUE(end.cutOff);
  EXPECT_EQ(collected, "before\nafter\n");
  EXPECT_FALSE(child.wasTerminated()) << "what an exited child started is left running";
}

TEST(Supervise, AReadingTaskThatCannotStartEndsTheRun) {
  PlayedChild child;
  int started = 0;
  StartTask secondFails = [&](std::function<void()> body) -> Result<std::thread> {
    if (++started == 2) return fail("no thread for you");
    return startThread(std::move(body));
  };
  std::string collected;
  std::mutex mu;
  Supervised end = supervise(
      child, readBoth(child, collected, mu),
      Supervision{
          .clock = systemClock(), .deadline = systemClock().now() + 1h, .startTask = secondFails});
  EXPECT_EQ(end.end, Supervised::End::Failed);
  EXPECT_EQ(end.error->text, "could not start an output stream task: no thread for you");
  EXPECT_TRUE(child.wasTerminated());
}

}  // namespace
}  // namespace ostrel::platform
