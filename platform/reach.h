// Whether a server can be reached, step by step, for the agent's diagnosis: the name resolved,
// then a TCP connection opened (and closed at once). The HTTP client does both by itself; these
// say which step fails.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "platform/http.h"

namespace ostrel::platform {

// The addresses of `host` (a name or an address), as text, in the resolver's order, duplicates
// removed. Waits until `deadline` at most: a resolution still running then is left to finish on
// its own, and the call fails with "timed out". Fails with the resolver's text. Any task.
[[nodiscard]] Result<std::vector<std::string>> resolveName(const std::string& host,
                                                           Deadline deadline);

// Opens a TCP connection to `address` (one that resolveName gave) and `port`, and closes it.
// Fails with the system's text, or "timed out" at `deadline`. Any task.
[[nodiscard]] Result<void> connectTcp(const std::string& address, int port, Deadline deadline);

}  // namespace ostrel::platform
