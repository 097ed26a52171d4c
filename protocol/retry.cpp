#include "protocol/retry.h"

#include <algorithm>

namespace ostrel {

std::chrono::milliseconds retryDelay(const RetrySchedule& schedule, int failedTries,
                                     std::optional<std::chrono::seconds> retryAfter) {
  std::chrono::milliseconds delay = schedule.first;
  for (int i = 1; i < failedTries && delay < schedule.longest; ++i) delay *= 2;
  delay = std::min(delay, schedule.longest);
  if (retryAfter) {
    auto asked = std::min<std::chrono::milliseconds>(*retryAfter, schedule.longestRetryAfter);
    delay = std::max(delay, asked);
  }
  return delay;
}

Result<void> sendWithRetries(const RetrySchedule& schedule, const Attempt& attempt,
                             const Pause& pause) {
  for (int failed = 1;; ++failed) {
    Result<void> sent = attempt();
    if (sent || !sent.error().transient()) return sent;
    if (!pause(retryDelay(schedule, failed, sent.error().retryAfter))) return sent;
  }
}

}  // namespace ostrel
