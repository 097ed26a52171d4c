// Turning names that agents send into places under the data directory, so that nothing an agent
// sends can land outside the directory meant for it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::devserver {

// An artifact name ("/" separates directories) as a relative path under the job's artifact
// directory. Empty and "." elements are dropped. Fails with a reason for an empty name, a NUL
// byte, an absolute name ("/..." or a drive like "C:"), a ".." element, an element longer than
// 255 bytes, or a name with nothing left.
[[nodiscard]] Result<std::string> artifactRelativePath(std::string_view name);

// Any text as one safe file-name element: ASCII letters, digits, "-", "_" and "." are kept,
// every other byte (and a leading ".") becomes "%" and two upper-case hex digits; the empty text
// becomes "%". Different texts give different names.
[[nodiscard]] std::string fileNameElement(std::string_view text);

// The text with control characters (C0 but tab, and DEL) written as \xNN, for one console line.
// Not text::consoleText (base/text.h), which the agent uses: the development server shows a
// developer what an agent sent whole and tells the bytes apart, where the agent's console caps a
// server's text at 4 KiB and shows every control character as "?".
[[nodiscard]] std::string printable(std::string_view text);

}  // namespace ostrel::devserver
