#include "base/clock.h"

#include <condition_variable>
#include <mutex>

namespace ostrel {
namespace {

class SystemClock final : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  bool sleepUntil(time_point when, std::stop_token stop = {}) override {
    // Nothing but the stop ever wakes this variable, so each sleep may have its own.
    std::mutex mu;
    std::condition_variable_any wake;
    std::unique_lock lock(mu);
    return !wake.wait_until(lock, stop, when, [&] { return stop.stop_requested(); });
  }
  bool waitUntil(time_point when, const WaitStep& step) override { return step(when); }
};

}  // namespace

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace ostrel
