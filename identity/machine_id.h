// The persistent agent identifier, kept in agent-id.txt in the work directory.
#pragma once

#include <string>
#include <string_view>

namespace ostrel {

// The identifier from the file, else a new one derived from host name and machine GUID (written
// to the file). Never fails. With `onlyAgentOwnedFile` (the work directory's access had to be
// repaired, so anyone may have put the file there), a file that does not belong to the agent's
// side (platform::ownedByAgentSide) counts as unreadable and is replaced by a file of the agent's.
[[nodiscard]] std::string persistentMachineID(std::string_view workDir, std::string_view hostName,
                                              bool onlyAgentOwnedFile = false);

// The MachineGuid value read through reg.exe, or "" when it can't be found.
[[nodiscard]] std::string machineGuid();

// The host-prefix mapping of one character: ASCII letters, digits and "-" stay, all else is "-".
[[nodiscard]] char sanitize(char32_t c);

// The pieces of the above, for tests.

// The host prefix: `sanitize` applied to each UTF-8 character of the host name; each byte that
// is not part of a valid UTF-8 sequence becomes one "-" too.
[[nodiscard]] std::string sanitizeHostName(std::string_view hostName);

// The text that is hashed: "<host>|386|<guid>", with 22 characters of URL-safe base64 of 16
// random bytes appended when it ends in "|" (no GUID).
[[nodiscard]] std::string identitySeed(std::string_view hostName, std::string_view guid);

// A new identifier: "<host prefix>-386-<first 8 bytes of SHA-256 of the seed, in hex>".
[[nodiscard]] std::string deriveMachineId(std::string_view hostName, std::string_view guid);

// The GUID in reg.exe's answer: the last field of the first line that has at least three fields
// and whose first field is "MachineGuid" in any letter case; "" when there is none.
[[nodiscard]] std::string machineGuidFromOutput(std::string_view output);

}  // namespace ostrel
