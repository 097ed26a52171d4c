// A 32-bit program on 64-bit Windows runs under WOW64, where every access to
// %SystemRoot%\System32 is redirected to the 32-bit %SystemRoot%\SysWOW64: the cmd.exe,
// powershell.exe and reg.exe found there are 32-bit and see the 32-bit registry view. The alias
// %SystemRoot%\Sysnative reaches the real System32 from such a program (it exists only for
// programs under WOW64), so the Windows backend searches a PATH directory inside System32 as the
// same directory under Sysnative when the agent runs under WOW64.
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

}  // namespace ostrel::platform
