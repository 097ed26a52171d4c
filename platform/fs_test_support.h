// What tests of the file code and of its users look at and hold beyond what the agent itself
// needs: a path looked at itself, and a directory held without the private directory's checks.
// Test code only; each backend implements them beside the functions they resemble.
#pragma once

#include <string_view>

#include "base/error.h"
#include "platform/fs.h"

namespace ostrel::platform {

// Looks a path up without following a link at its end (lstat): a link is reported as a link.
[[nodiscard]] Result<FileInfo> lstatPath(std::string_view path);

// Opens `path` itself (not through a link) and holds it, with no checks (holdPrivateDirectory is
// what the agent uses).
[[nodiscard]] Result<HeldDirectory> holdDirectory(std::string_view path);

}  // namespace ostrel::platform
