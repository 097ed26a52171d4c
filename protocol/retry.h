// Sending a request again after a failure the server did not decide (Error::transient):
// the pause before each new try, and the loop of tries. A job's events and artifacts go through
// it; heartbeats and polls keep their own schedules and are never sent again.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "protocol/exchange.h"

namespace ostrel {

// The pauses between tries: `first` after the first failure, doubling up to `longest`. A
// Retry-After the server sends is honoured up to `longestRetryAfter`, never below the backoff.
struct RetrySchedule {
  std::chrono::milliseconds first{500};
  std::chrono::milliseconds longest{5000};
  std::chrono::milliseconds longestRetryAfter{60000};
};

// The pause after `failedTries` (1 or more) failed tries, the last of which asked for
// `retryAfter` (std::nullopt: it did not).
[[nodiscard]] std::chrono::milliseconds retryDelay(const RetrySchedule& schedule, int failedTries,
                                                   std::optional<std::chrono::seconds> retryAfter);

// One try: the same request, byte for byte, each time.
using Attempt = std::function<Result<void>()>;
// Waits `delay` before the next try; false to give up instead (a bound passed, a stop).
using Pause = std::function<bool(std::chrono::milliseconds delay)>;

// Tries until `attempt` succeeds or fails finally (the server's word, the agent's own refusal),
// pausing by retryDelay after each transient failure. When `pause` gives up, the last failure is
// returned.
[[nodiscard]] Result<void> sendWithRetries(const RetrySchedule& schedule, const Attempt& attempt,
                                           const Pause& pause);

}  // namespace ostrel
