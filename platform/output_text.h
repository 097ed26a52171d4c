// Output of the programs a job runs, as UTF-8. On Windows, cmd.exe, the programs it starts and
// Windows PowerShell's redirected output write in the system's OEM code page (850 on a German
// system, 866 on a Russian one), not in UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::platform {

// `text` as UTF-8. Valid UTF-8 (ASCII included) is returned as it is. Otherwise, on Windows, the
// text is decoded from the system's OEM code page into `scratch` and a view of `scratch` is
// returned; the code page is the system's (HKLM\SYSTEM\CurrentControlSet\Control\Nls\CodePage,
// value OEMCP, read once), not the agent's own: with a UTF-8 manifest GetOEMCP answers 65001 for
// the agent while its children still write in the system's OEM code page. GetOEMCP is the
// fallback when the value is unreadable. Where no decoding applies (POSIX, an OEM code page of
// UTF-8, a code page the system cannot convert) `text` is returned unchanged. Safe from any task.
[[nodiscard]] std::string_view outputTextAsUtf8(std::string_view text, std::string& scratch);

}  // namespace ostrel::platform
