#include "base/clock.h"

#include <thread>

namespace ostrel {
namespace {

class SystemClock final : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleepUntil(time_point when) override { std::this_thread::sleep_until(when); }
  bool waitUntil(time_point when, const WaitStep& step) override { return step(when); }
};

}  // namespace

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace ostrel
