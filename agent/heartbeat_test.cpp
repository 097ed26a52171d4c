#include "agent/heartbeat.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace ostrel {
namespace {

using std::chrono::seconds;
using TimePoint = Clock::time_point;

// A clock that only moves when told to: sleeping jumps to the wake-up time at once.
class FakeClock final : public Clock {
 public:
  time_point now() override { return now_; }
  bool sleepUntil(time_point when, std::stop_token stop = {}) override {
    if (stop.stop_requested()) return false;
    if (when > now_) now_ = when;
    return true;
  }
  bool waitUntil(time_point when, const WaitStep&) override {
    sleepUntil(when);
    return false;
  }
  void advance(std::chrono::nanoseconds d) { now_ += d; }

 private:
  time_point now_{};
};

long since(TimePoint start, TimePoint t) {
  return static_cast<long>(std::chrono::duration_cast<seconds>(t - start).count());
}

TEST(HeartbeatSchedule, ReplaysTicksKeptAndDropped) {
  // Period 20 s. `ready` is when the loop is free again; `leaves` when the heartbeat goes.
  struct Step {
    long ready;
    long leaves;
  };
  const std::vector<std::vector<Step>> scenarios = {
      // Quick posts: every 20 s, starting one period after the start.
      {{0, 20}, {20, 40}, {41, 60}, {60, 80}},
      // The post at 20 s takes 50 s: the 40 s tick leaves at 70 s, the 60 s tick is dropped, and
      // the schedule goes on at 80 s.
      {{0, 20}, {70, 70}, {70, 80}, {80, 100}},
      // A kept tick's own post overruns too: the 80 s tick is kept and leaves when it ends.
      {{0, 20}, {70, 70}, {85, 85}, {86, 100}},
      // A post that ends before the next tick waits for it.
      {{0, 20}, {39, 40}},
      // A very long post: one heartbeat at once, then back on the grid.
      {{0, 20}, {1000, 1000}, {1000, 1020}},
  };
  const TimePoint start{};
  for (std::size_t s = 0; s < scenarios.size(); ++s) {
    HeartbeatSchedule schedule(start, seconds(20));
    for (const auto& step : scenarios[s]) {
      EXPECT_EQ(since(start, schedule.next(start + seconds(step.ready))), step.leaves)
          << "scenario " << s << ", ready at " << step.ready;
    }
  }
}

TEST(RunHeartbeats, SendsOnTheUnchangedScheduleWithoutWaiting) {
  FakeClock clock;
  clock.advance(seconds(1000));  // the schedule counts from the loop's own start
  const TimePoint start = clock.now();
  std::vector<long> sentAt;
  int beats = 0;
  std::stop_source stop;
  runHeartbeats(
      clock, seconds(20),
      [&] {
        sentAt.push_back(since(start, clock.now()));
        // The first post takes 50 s; the rest are instant.
        if (beats++ == 0) clock.advance(seconds(50));
        if (beats == 4) stop.request_stop();
      },
      stop.get_token());
  EXPECT_EQ(sentAt, (std::vector<long>{20, 70, 80, 100}));
}

}  // namespace
}  // namespace ostrel
