// Enrollment: presents the token and a description of the host, receives the session.
#pragma once

#include "agent/agent.h"
#include "base/error.h"
#include "base/json.h"

namespace ostrel {

// The capabilities the agent announces, in order.
inline constexpr const char* kCapabilities[] = {
    "https-long-poll",   "heartbeat",          "script-sha256",
    "builtin-inventory", "artifact-upload",    "structured-powershell-json",
    "elevation-status",  "job-artifact-directory"};

// Builds the enrollment request (the slow part: the inventory probes run here). Computes the
// values in this order: host name, inventory, token, agent id, ..., so that side effects happen
// as described for enrollment.
[[nodiscard]] Json enrollmentRequest(const Agent& agent);

// Enrolls once and fills agent.enrollment (artifact URL defaulted). Errors: URL parser, HTTP
// client, "enrollment failed: HTTP %d: %s", the JSON reader's, or
// "server returned incomplete enrollment response".
[[nodiscard]] Result<void> enroll(Agent& agent);

}  // namespace ostrel
