// A clock for tests that moves only when the test moves it. Waits make short real steps and
// look at the clock between them, so the test decides when a deadline or a grace period passes;
// the test can also wait until a task waits on the clock, to move it exactly to that moment.
// Safe for use by several tasks at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <set>
#include <stop_token>

#include "base/clock.h"

namespace ostrel::test {

class ManualClock final : public Clock {
 public:
  time_point now() override {
    std::lock_guard lock(mu_);
    return now_;
  }

  bool sleepUntil(time_point when, std::stop_token stop = {}) override {
    // Registered before the lock is taken: a stop already requested runs it right here.
    std::stop_callback wake(stop, [this] {
      std::lock_guard lock(mu_);
      changed_.notify_all();
    });
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return now_ >= when || stop.stop_requested(); });
    return !stop.stop_requested();
  }

  bool waitUntil(time_point when, const WaitStep& step) override {
    Waiting waiting(*this, when);
    for (;;) {
      if (now() >= when) return false;
      if (step(std::chrono::steady_clock::now() + kStep)) return true;
    }
  }

  void advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<time_point::duration>(by);
    changed_.notify_all();
  }

  // Whether a task waits on this clock right now (in waitUntil). A test that moves the clock only
  // then lets the time a task spends working (long under a sanitizer or on a loaded machine) pass
  // as no time on this clock.
  bool hasWaiter() {
    std::lock_guard lock(mu_);
    return !waiters_.empty();
  }

  // Waits (up to a minute of real time) until a task waits on this clock for a moment later
  // than `after`, and returns the earliest such moment; `after` itself when none came.
  time_point awaitWaiterAfter(time_point after) {
    std::unique_lock lock(mu_);
    auto later = [&] { return waiters_.upper_bound(after); };
    changed_.wait_for(lock, std::chrono::minutes(1), [&] { return later() != waiters_.end(); });
    auto it = later();
    return it == waiters_.end() ? after : *it;
  }

  // Moves the clock to the moment the next waiter after now waits for (see awaitWaiterAfter).
  time_point advanceToNextWaiter() {
    time_point when = awaitWaiterAfter(now());
    std::lock_guard lock(mu_);
    if (when > now_) now_ = when;
    changed_.notify_all();
    return now_;
  }

 private:
  static constexpr std::chrono::milliseconds kStep{5};

  // Registers a waiter for the time of one waitUntil.
  class Waiting {
   public:
    Waiting(ManualClock& clock, time_point when) : clock_(clock) {
      std::lock_guard lock(clock_.mu_);
      it_ = clock_.waiters_.insert(when);
      clock_.changed_.notify_all();
    }
    ~Waiting() {
      std::lock_guard lock(clock_.mu_);
      clock_.waiters_.erase(it_);
    }

   private:
    ManualClock& clock_;
    std::multiset<time_point>::iterator it_;
  };

  std::mutex mu_;
  std::condition_variable changed_;
  time_point now_{};
  std::multiset<time_point> waiters_;
};

}  // namespace ostrel::test
