// The time source of code that waits on a schedule or a deadline: the heartbeat, a job's
// deadline, the output grace after a script ends. Tests hand in a clock that moves only when
// they move it, so nothing waits out real periods.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

namespace ostrel {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;

  [[nodiscard]] virtual time_point now() = 0;

  // Sleeps until this clock reaches `when` or until `stop` is requested, whichever comes first.
  // True when `when` came, false when the sleep was cut short by the stop (also when the stop
  // was requested before the call).
  virtual bool sleepUntil(time_point when, std::stop_token stop = {}) = 0;

  // One bounded wait for some event: blocks until the event has happened (true) or until `limit`
  // on the steady clock has come (false), and returns false only then.
  using WaitStep = std::function<bool(std::chrono::steady_clock::time_point limit)>;

  // Waits for the event of `step` until this clock reaches `when`. True when the event happened,
  // false when `when` came first. The real clock makes one step with `when` as its limit; a
  // test clock makes short steps and looks at its own time between them.
  [[nodiscard]] virtual bool waitUntil(time_point when, const WaitStep& step) = 0;
};

// The real monotonic clock. Safe to share between tasks.
[[nodiscard]] Clock& systemClock();

}  // namespace ostrel
