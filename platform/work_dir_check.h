// A look at the work directory that changes nothing, for the agent's diagnosis: what start-up
// would find there (holdPrivateDirectory in fs.h creates, repairs and holds it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::platform {

struct WorkDirectoryState {
  bool exists = false;
  // When it does not exist: the nearest existing directory above it, where it would be made.
  std::string madeIn;
  // Others may get in: start-up narrows its access (POSIX: a mode wider than 0700).
  bool wideAccess = false;
  // Free space on its volume (or that of `madeIn`), when the system tells.
  std::optional<std::uint64_t> freeBytes;
};

// Fails with why start-up could not use `path`: "<path> is a link, not a directory",
// "<path> is not a directory", "<path> is owned by another user", "<path> cannot be made: no
// existing directory above it", "<path> cannot be made in <dir>: <reason>" (POSIX: no write
// access there), or the system's error. Reads only. Any task.
[[nodiscard]] Result<WorkDirectoryState> inspectWorkDirectory(std::string_view path);

}  // namespace ostrel::platform
