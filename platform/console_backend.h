// What each system's console backend gives the portable console (platform/console.cpp): its
// standard streams and the few operations of the log file. For the console's own files only.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "platform/fs.h"

namespace ostrel::platform::console_backend {

enum class Stream { Out, Err };

// Writes the whole message to standard output or error; a failure is dropped (there is nowhere
// to report a console that cannot be written).
void write(Stream stream, std::string_view message);

// Opens the log file for appending, created owner-only when missing, emptied when `truncate`;
// a link at the path is not followed. Readers may follow the file while it is written, and it
// may be renamed under them.
[[nodiscard]] Result<NativeHandle> openLog(std::string_view path, bool truncate);
// Its size now (0 when it cannot be told).
[[nodiscard]] std::size_t logSize(const NativeHandle& log);
// Appends the whole message; a failure is dropped.
void appendLog(const NativeHandle& log, std::string_view message);
// Renames the file at `path` to `path` + ".1", replacing an older one.
void moveLogAside(std::string_view path);

}  // namespace ostrel::platform::console_backend
