// The heartbeat task: one heartbeat event per period, on a fixed schedule.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>

#include "agent/agent.h"
#include "base/clock.h"

namespace ostrel {

// When heartbeats leave. Ticks fall at start + k * period (k >= 1) and never shift. A tick that
// falls due while a heartbeat is still being sent is kept (at most one) and leaves as soon as
// that send ends; further ticks falling due meanwhile are dropped.
//
//   HeartbeatSchedule s(t0, 20s);
//   s.next(t0)        == t0 + 20s   // the first tick
//   s.next(t0 + 70s)  == t0 + 70s   // the 40 s tick was kept; the 60 s tick is dropped
//   s.next(t0 + 70s)  == t0 + 80s
class HeartbeatSchedule {
 public:
  using time_point = Clock::time_point;
  HeartbeatSchedule(time_point start, std::chrono::nanoseconds period);

  // Given the moment the loop is ready again (the previous send has ended), returns when the
  // next heartbeat leaves: `now` itself when a tick is pending, else the next tick.
  [[nodiscard]] time_point next(time_point now);

 private:
  time_point start_;
  std::chrono::nanoseconds period_;
  std::int64_t pending_ = 1;  // index of the first tick neither sent nor dropped
};

// Runs `beat` on the schedule of `period` starting now, until `stop` is requested: a stop ends
// the wait for the next tick at once.
void runHeartbeats(Clock& clock, std::chrono::nanoseconds period, const std::function<void()>& beat,
                   std::stop_token stop);

// The heartbeat task: every HeartbeatSeconds posts a heartbeat event with the current local
// addresses; a failed post prints "Heartbeat error: %v\n". Returns once the agent's stop is
// requested; a heartbeat under way then is given up.
void heartbeatLoop(Agent& agent);

}  // namespace ostrel
