// Windows path rules, as text, the same on every build: both "\" and "/" separate elements,
// results use "\", names compare ignoring letter case. The POSIX backend turns "\" into "/" only
// at the system call, so job directories, attached-file checks and artifact names behave alike
// on both builds.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::paths {

[[nodiscard]] bool isSeparator(char c);

// Length of the leading volume name: a drive ("C:", any first byte then a colon), a UNC prefix
// (\\host\share), or a device prefix (\\.\X, \\?\X, \??\X; \\.\UNC\host\share). 0 when none.
[[nodiscard]] std::size_t volumeNameLength(std::string_view path);

// Lexical cleaning: the volume name stays (with "\" for "/"); runs of separators become one "\";
// "." elements go; ".." removes the element before it; ".." right after the root goes; leading
// ".." of a relative path stays; no trailing separator but for the root; empty becomes "." (so
// "C:" becomes "C:.", while a UNC or device volume alone stays as it is); a relative result whose
// first element holds a colon gets ".\" in front, and a rooted one that begins "\??" or "\:"
// gets "\." in front, so that a cleaned path never reads as a drive or device path that the
// input was not. Cleaning a cleaned path changes nothing.
[[nodiscard]] std::string clean(std::string_view path);

// Joins with one "\" (none added when `base` ends with a separator) and cleans the result. A
// `rest` that begins with a separator does not make the result rooted. Empty parts are skipped.
[[nodiscard]] std::string join(std::string_view base, std::string_view rest);

// A path is absolute when it has a volume name and either begins with two separators or has a
// separator right after the volume name. "\x" (rooted) and "c:x" (drive-relative) are not.
[[nodiscard]] bool isAbsolute(std::string_view path);

// `target` relative to `base`, both cleaned first; volume names compared ignoring case, both
// rooted or both relative, elements compared ignoring case. Fails when that can't be done.
[[nodiscard]] Result<std::string> relative(std::string_view base, std::string_view target);

// The last element of a path ("" for an empty path).
[[nodiscard]] std::string baseName(std::string_view path);

// Whether `name` is one path element that Windows can hold as a file or directory name: not
// empty, "." or "..", no control character (bytes 1 to 31) or NUL, and none of < > : " / \ | ? *.
// Other systems allow more (a POSIX name may hold "\" or ":"), so a name listed there that fails
// this test has no Windows-form path of its own.
[[nodiscard]] bool isWindowsFileName(std::string_view name);

// Whether `name` names exactly one directory for every Windows API and for cmd.exe: a Windows
// file name (above) that also holds no DEL, "%", "!" or "^" (cmd.exe expands variables with them
// even inside quotation marks), does not end with "." or " " (plain Win32 paths drop them), and is
// no reserved device name (CON, PRN, AUX, NUL, COM0-COM9, LPT0-LPT9, COM and LPT with a
// superscript 1, 2 or 3), in any letter case, alone or followed by blanks or an extension.
[[nodiscard]] bool isPortableName(std::string_view name);

}  // namespace ostrel::paths
