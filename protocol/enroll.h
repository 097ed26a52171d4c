// Enrollment: presents the token and a description of the host, receives the session.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "protocol/session.h"

namespace ostrel {

// The capabilities the agent announces, in order.
inline constexpr const char* kCapabilities[] = {"https-long-poll",  "heartbeat",
                                                "script-sha256",    "builtin-inventory",
                                                "artifact-upload",  "structured-powershell-json",
                                                "elevation-status", "job-artifact-directory"};

// What the agent tells the server about itself and its host. Gathered by the caller (the slow
// part, the inventory probes, runs there), so enrollment itself only builds and sends.
struct HostDescription {
  std::string AgentID;
  std::string HostName;               // "" when it could not be read
  std::vector<std::string> LocalIPs;  // IPv4 addresses, possibly none
  Json Inventory;                     // the inventory document
  std::string OSName;                 // environment kind: "windows" or "winpe"
};

// The enrollment request: the eleven members, the inventory moved in.
[[nodiscard]] Json enrollmentRequest(std::string_view token, std::string_view mode,
                                     HostDescription host);

// Enrolls once with `token` and fills session.enrollment (artifact URL defaulted under
// session.ServerURL). Errors: URL parser, HTTP client, "enrollment failed: HTTP %d: %s", the
// JSON reader's, or "server returned incomplete enrollment response": also when the session token
// holds a control character (below 0x20, or 0x7F), which would break the header it travels in,
// or when, for an https server, a poll, event or artifact address that is given is not https.
// Main task only, before any other task uses the session.
[[nodiscard]] Result<void> enroll(Session& session, std::string_view token, std::string_view mode,
                                  HostDescription host);

}  // namespace ostrel
