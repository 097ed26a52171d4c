// A clock for job tests that moves only when the test advances it. Waits make short real steps
// and look at the clock between them, so the test decides when a deadline or a grace period
// passes. Safe for use by several tasks at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/clock.h"

namespace ostrel::test {

class ManualClock final : public Clock {
 public:
  time_point now() override {
    std::lock_guard lock(mu_);
    return now_;
  }

  void sleepUntil(time_point when) override {
    std::unique_lock lock(mu_);
    moved_.wait(lock, [&] { return now_ >= when; });
  }

  bool waitUntil(time_point when, const WaitStep& step) override {
    for (;;) {
      if (now() >= when) return false;
      if (step(std::chrono::steady_clock::now() + kStep)) return true;
    }
  }

  void advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<time_point::duration>(by);
    moved_.notify_all();
  }

 private:
  static constexpr std::chrono::milliseconds kStep{5};
  std::mutex mu_;
  std::condition_variable moved_;
  time_point now_{};
};

}  // namespace ostrel::test
