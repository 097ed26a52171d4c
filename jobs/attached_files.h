// Attached-file placement: writes one file that a job carries inside its job directory.
#pragma once

#include <string_view>

#include "base/error.h"

namespace ostrel {

// Decodes `contentBase64` and writes it at `path` inside `jobDir`, creating missing parent
// directories. `path` comes from the server, so it is checked lexically first: "/" counts as
// "\", the path is cleaned, and one that is "." or "..", is absolute, or begins with "..\" is
// refused with "unsafe attached file path"; one whose target does not lie inside the job
// directory is refused with "attached file escapes job directory". Nothing is written for a
// refused path or for content that is not base64 (the decoder's error). File system errors are
// returned unchanged.
[[nodiscard]] Result<void> writeSafeFile(std::string_view jobDir, std::string_view path,
                                         std::string_view contentBase64);

// The target path of an attached file inside `jobDir`, or the refusal above. No I/O.
[[nodiscard]] Result<std::string> attachedFileTarget(std::string_view jobDir,
                                                     std::string_view path);

}  // namespace ostrel
