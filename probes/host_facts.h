// Small facts about the host, worked out afresh on every call; none fails.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "platform/net.h"

namespace ostrel {

// "winpe" in a pre-installation or recovery environment (system drive X:), else "windows".
[[nodiscard]] std::string windowsEnvironment();

// Whether the agent's token is in the Administrators role: PowerShell's answer (one 15-second
// probe), or when that is missing or unusable (no PowerShell, as in a WinPE without it, a
// time-out, a failure) the process token's (platform::tokenIsElevated); false when neither tells.
// A stop ends the probe: the token then answers.
[[nodiscard]] bool isElevated(std::stop_token stop = {});

// IPv4 addresses of up, non-loopback interfaces, sorted as texts; duplicates kept.
[[nodiscard]] std::vector<std::string> localIPs();

// The pure cores of the above, for tests.

// The environment kind for the values of SystemDrive and SystemRoot ("" when unset): "winpe"
// when the drive is X: (any case), or when the root is on X: and has a "\windows" in it.
[[nodiscard]] std::string environmentKind(std::string_view systemDrive,
                                          std::string_view systemRoot);

// The elevation from the probe's result and the token's answer: a result {"ok": true, "data":
// <boolean>} gives data; any other result gives the token's answer, false when it has none.
[[nodiscard]] bool elevationFrom(const Json& probeResult, std::optional<bool> token);

// The IPv4 addresses (4-byte, or IPv4-mapped 16-byte) of the up, non-loopback interfaces, in
// dotted decimal, sorted byte-wise as texts.
[[nodiscard]] std::vector<std::string> ipv4Addresses(
    const std::vector<platform::NetInterface>& interfaces);

// The probe text of isElevated.
inline constexpr std::string_view kElevationProbe =
    "[Security.Principal.WindowsPrincipal]::new([Security.Principal.WindowsIdentity]::GetCurrent())"
    ".IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)";

}  // namespace ostrel
