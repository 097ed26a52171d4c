// Network interfaces with their flags and addresses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel::platform {

struct NetInterface {
  std::string name;
  bool up = false;  // operationally up
  bool loopback = false;
  std::vector<std::vector<std::uint8_t>> addresses;  // raw IPs: 4 or 16 bytes each
};

// The host's interfaces in the operating system's order; empty when enumeration fails.
[[nodiscard]] std::vector<NetInterface> interfaces();

}  // namespace ostrel::platform
