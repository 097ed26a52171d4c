// What the POSIX file code shares (platform/posix/fs*.cpp, held_directory.cpp,
// private_directory.cpp): the descriptor a portable owner holds, what stat says as a FileInfo, and
// opening a regular file relative to a directory.
#pragma once

#include <sys/stat.h>

#include <string>

#include "base/error.h"
#include "platform/fs.h"

namespace ostrel::platform {

[[nodiscard]] inline int fdOf(const NativeHandle& handle) { return static_cast<int>(handle.get()); }

[[nodiscard]] FileInfo infoFromStat(const struct stat& st);

// Opens `name` in the directory `dirFd` (AT_FDCWD: the current directory) as a regular file for
// reading: a link is not followed and nothing else is read, and the open never blocks (a FIFO).
// Errors show the file as `shown`.
[[nodiscard]] Result<ReadableFile> openRegularAt(int dirFd, const std::string& name,
                                                 std::string shown);

}  // namespace ostrel::platform
