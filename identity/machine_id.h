// The persistent agent identifier, kept in agent-id.txt in the work directory.
#pragma once

#include <string>
#include <string_view>

namespace ostrel {

// The identifier from the file, else a new one derived from host name and machine GUID (written
// to the file). Never fails.
[[nodiscard]] std::string persistentMachineID(std::string_view workDir, std::string_view hostName);

// The MachineGuid value read through reg.exe, or "" when it can't be found.
[[nodiscard]] std::string machineGuid();

// The host-prefix mapping of one character: ASCII letters, digits and "-" stay, all else is "-".
[[nodiscard]] char sanitize(char32_t c);

}  // namespace ostrel
