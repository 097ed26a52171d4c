// The console. Each message is written whole in one write, and messages from different tasks
// never mix within a line. A task that prints does not wait for the console: its message is
// queued and written by the console's own writer task, in the order messages were queued. A
// process without a console (a service) writes the same messages to a bounded log file instead.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/fs.h"

namespace ostrel::platform {

// Queue a message for standard output or error and return at once. While the console is not
// taking writes, messages wait in memory up to kConsoleQueueLimit bytes; later ones are dropped,
// and the next message that finds room is preceded, on its stream, by "(the console did not keep
// up: <n> messages dropped)". Everything queued is written before the process ends
// normally (by returning from main or calling exit); before ending it otherwise, call
// flushConsole. Any task may call these.
void writeStdout(std::string_view message);
void writeStderr(std::string_view message);

// How much may wait for the console.
inline constexpr std::size_t kConsoleQueueLimit = 256 * 1024;

// Waits until every message queued before the call has been written: before the process ends
// without running its exit handlers, and where a caller must see the output written (tests).
// Waits as long as the console takes.
void flushConsole();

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

// From now on every message is appended whole to the file `name` in the held directory `dir`
// (created when missing, inheriting the directory's access) instead of the console, the held ones
// first. The console holds the directory itself from now on, and opens and turns over the file
// only through it, by name, never following a link (openAppendIn, renameIn): so the file is
// always in the directory that was checked. When a message would take the file past `limit`
// bytes, the file first becomes `name` + ".1" (replacing an older one) and a new one begins, so
// the log never takes much more than twice `limit`. Fails with the system's text, or the refusal
// of openAppendIn (a link, or a file with other names, is never written), when the file cannot be
// opened; messages then go where they went before.
[[nodiscard]] Result<void> logConsoleOutput(const HeldDirectory& dir, std::string_view name,
                                            std::size_t limit);

// Messages go to the console again (once those queued before are written): the log file is
// closed, held messages are dropped.
void endConsoleLog();

}  // namespace ostrel::platform
