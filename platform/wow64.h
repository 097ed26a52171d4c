// A 32-bit program on 64-bit Windows runs under WOW64, where every access to
// %SystemRoot%\System32 is redirected to the 32-bit %SystemRoot%\SysWOW64: the cmd.exe,
// powershell.exe and reg.exe found there are 32-bit and see the 32-bit registry view. The alias
// %SystemRoot%\Sysnative reaches the real System32 from such a program (it exists only for
// programs under WOW64), so the Windows backend searches a PATH directory inside System32 as the
// same directory under Sysnative when the agent runs under WOW64, and every path of its own
// (configuration, work directory, log) inside System32 as the same path under Sysnative, so that
// it reads and writes what 64-bit programs see there. A work directory inside System32 is refused
// under WOW64: the native programs the agent runs would be handed a job directory they see apart
// from the agent, and their working directory checked in the agent's redirected view.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::platform {

// `dir` with `<windowsDir>\System32` at its start replaced by `<windowsDir>\Sysnative`, cleaned
// by the Windows path rules; std::nullopt when `dir` is not System32 or a directory inside it.
// Names compare ignoring case; either slash separates. Pure; built on every platform.
[[nodiscard]] std::optional<std::string> sysnativeDirectory(std::string_view dir,
                                                            std::string_view windowsDir);

// The refusal of a work directory `dir` (absolute) inside `<windowsDir>\System32` for an agent
// under WOW64; std::nullopt for any other directory. Pure; built on every platform.
[[nodiscard]] std::optional<std::string> system32WorkDirectoryRefusal(std::string_view dir,
                                                                      std::string_view windowsDir);

// The same for this process and the work directory `dir` (made absolute first): std::nullopt
// unless the agent runs under WOW64 (never on POSIX).
[[nodiscard]] std::optional<std::string> workDirectoryRefusal(std::string_view dir);

}  // namespace ostrel::platform
