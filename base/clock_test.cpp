#include "base/clock.h"

#include <gtest/gtest.h>

#include <stop_token>
#include <thread>

namespace ostrel {
namespace {

using namespace std::chrono_literals;

TEST(SystemClock, SleepEndsAtItsTimeOrAtTheStop) {
  Clock& clock = systemClock();
  // Without a stop the time comes.
  std::stop_source never;
  EXPECT_TRUE(clock.sleepUntil(clock.now() + 10ms, never.get_token()));
  EXPECT_TRUE(clock.sleepUntil(clock.now() + 10ms));

  // A stop already requested, or requested during a day-long sleep, ends it at once.
  std::stop_source before;
  before.request_stop();
  EXPECT_FALSE(clock.sleepUntil(clock.now() + 24h, before.get_token()));

  std::stop_source during;
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);  // most likely asleep by then; the result is the same
    during.request_stop();
  });
  EXPECT_FALSE(clock.sleepUntil(clock.now() + 24h, during.get_token()));
  stopper.join();
}

}  // namespace
}  // namespace ostrel
