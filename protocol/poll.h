// One long poll of the session's poll URL.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "protocol/session.h"

namespace ostrel {

// The poll URL with its query rebuilt: decoded, session_id replaced, sorted, form-encoded.
[[nodiscard]] Result<std::string> pollAddress(std::string_view pollUrl, std::string_view sessionId);

// Starts a job task with its own copy of the job; it must not wait for the job.
using StartJob = std::function<void(Job job)>;

// Performs one poll. 204: nothing. 2xx: decodes a PollResponse and, for type "execute_job" with a
// job, calls startJob. Errors: URL, client, "poll failed: HTTP %d: %s", the JSON reader's.
[[nodiscard]] Result<void> pollOnce(Session& session, const StartJob& startJob);

}  // namespace ostrel
