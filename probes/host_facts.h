// Small facts about the host, worked out afresh on every call; none fails.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "platform/net.h"

namespace ostrel {

// "winpe" in a pre-installation or recovery environment (system drive X:), else "windows".
[[nodiscard]] std::string windowsEnvironment();

// Whether the agent's token is in the Administrators role (one 15-second probe); false on doubt.
[[nodiscard]] bool isElevated();

// IPv4 addresses of up, non-loopback interfaces, sorted as texts; duplicates kept.
[[nodiscard]] std::vector<std::string> localIPs();

// The pure cores of the above, for tests.

// The environment kind for the values of SystemDrive and SystemRoot ("" when unset): "winpe"
// when the drive is X: (any case), or when the root is on X: and has a "\windows" in it.
[[nodiscard]] std::string environmentKind(std::string_view systemDrive,
                                          std::string_view systemRoot);

// The probe answer that means "elevated": {"ok": true, "data": <boolean>} gives data.
[[nodiscard]] bool elevationFromProbe(const Json& result);

// The IPv4 addresses (4-byte, or IPv4-mapped 16-byte) of the up, non-loopback interfaces, in
// dotted decimal, sorted byte-wise as texts.
[[nodiscard]] std::vector<std::string> ipv4Addresses(
    const std::vector<platform::NetInterface>& interfaces);

// The probe text of isElevated.
inline constexpr std::string_view kElevationProbe =
    "[Security.Principal.WindowsPrincipal]::new([Security.Principal.WindowsIdentity]::GetCurrent())"
    ".IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)";

}  // namespace ostrel
