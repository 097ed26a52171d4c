// The console. Each message is written whole in one write, under one lock, so lines from
// different tasks never mix within a line. A process without a console (a service) writes the
// same messages to a bounded log file instead.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::platform {

void writeStdout(std::string_view message);
void writeStderr(std::string_view message);

// Reads from standard input up to and including the first line feed, or to the end of input;
// a read error ends it too. When standard input is a terminal, the typed text is not echoed
// (the token is a secret). Returns what was read.
[[nodiscard]] std::string readSecretLine();

// How much holdConsoleOutput keeps; later messages are dropped.
inline constexpr std::size_t kConsoleHoldLimit = 64 * 1024;

// From now on messages (standard output and error alike) are kept in memory, up to
// kConsoleHoldLimit bytes, until logConsoleOutput names their file: for the start-up of a process
// that has no console and does not yet know where its log goes.
void holdConsoleOutput();

// From now on every message is appended whole to the file at `path` (created, owner-only, when
// missing) instead of the console, the held ones first. When a message would take the file past
// `limit` bytes, the file first becomes `path` + ".1" (replacing an older one) and a new one
// begins, so the log never takes much more than twice `limit`. Fails with the system's text when
// the file cannot be opened; messages then go where they went before.
[[nodiscard]] Result<void> logConsoleOutput(std::string_view path, std::size_t limit);

// Messages go to the console again: the log file is closed, held messages are dropped.
void endConsoleLog();

}  // namespace ostrel::platform
