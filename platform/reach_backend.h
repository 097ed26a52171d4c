// What each system's backend gives the portable name resolution (platform/reach.cpp).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace ostrel::platform::reach_backend {

// The addresses of `host` as text, in the resolver's order, duplicates removed; blocks as long as
// the system's resolver takes. Fails with the resolver's text. Any task.
[[nodiscard]] Result<std::vector<std::string>> lookUp(const std::string& host);

}  // namespace ostrel::platform::reach_backend
