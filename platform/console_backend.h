// What each system's console backend gives the portable console (platform/console.cpp): its
// standard streams and the few operations of the open log file (opened and turned over through
// the held directory, platform/fs.h). For the console's own files only.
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

// This process's id: a child made by fork (POSIX) has none of its parent's tasks, so the console
// knows its writer task is not there.
[[nodiscard]] unsigned long processId();

// The open log file's size now (0 when it cannot be told).
[[nodiscard]] std::size_t logSize(const NativeHandle& log);
// Appends the whole message; a failure is dropped.
void appendLog(const NativeHandle& log, std::string_view message);

}  // namespace ostrel::platform::console_backend
