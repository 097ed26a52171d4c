// Small facts about the host, worked out afresh on every call; none fails.
#pragma once

#include <string>
#include <vector>

namespace ostrel {

// "winpe" in a pre-installation or recovery environment (system drive X:), else "windows".
[[nodiscard]] std::string windowsEnvironment();

// Whether the agent's token is in the Administrators role (one 15-second probe); false on doubt.
[[nodiscard]] bool isElevated();

// IPv4 addresses of up, non-loopback interfaces, sorted as texts; duplicates kept.
[[nodiscard]] std::vector<std::string> localIPs();

}  // namespace ostrel
