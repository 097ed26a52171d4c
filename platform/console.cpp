// The console's routing, the same on every system: messages go to the console, are held in
// memory until the log is named, or go to the log file, which turns over at its limit. The
// backends (posix/, win32/) write the streams and the file.
#include "platform/console.h"

#include <mutex>
#include <string>
#include <utility>

#include "platform/console_backend.h"

namespace ostrel::platform {
namespace {

namespace backend = console_backend;

// Where messages go, under the console lock.
struct Sink {
  enum class Kind { Console, Held, Log } kind = Kind::Console;
  std::string held;
  std::string path;  // the log file
  NativeHandle log;
  std::size_t size = 0;
  std::size_t limit = 0;
};

std::mutex& consoleMutex() {
  static std::mutex mu;
  return mu;
}

Sink& sink() {
  static Sink s;
  return s;
}

// Appends to the log, first starting a new file when this message would pass the limit.
void writeLog(Sink& s, std::string_view message) {
  if (s.size > 0 && s.size + message.size() > s.limit) {
    s.log = NativeHandle();
    backend::moveLogAside(s.path);
    auto reopened = backend::openLog(s.path, true);
    s.size = 0;
    if (!reopened) {
      s.kind = Sink::Kind::Console;  // the log is gone: the console is all there is
      return;
    }
    s.log = std::move(*reopened);
  }
  backend::appendLog(s.log, message);
  s.size += message.size();
}

void writeAll(backend::Stream stream, std::string_view message) {
  std::lock_guard lock(consoleMutex());
  Sink& s = sink();
  switch (s.kind) {
    case Sink::Kind::Held:
      if (s.held.size() + message.size() <= kConsoleHoldLimit) s.held.append(message);
      return;
    case Sink::Kind::Log:
      writeLog(s, message);
      return;
    case Sink::Kind::Console:
      backend::write(stream, message);
      return;
  }
}

}  // namespace

void writeStdout(std::string_view message) { writeAll(backend::Stream::Out, message); }
void writeStderr(std::string_view message) { writeAll(backend::Stream::Err, message); }

void holdConsoleOutput() {
  std::lock_guard lock(consoleMutex());
  if (sink().kind == Sink::Kind::Console) sink().kind = Sink::Kind::Held;
}

Result<void> logConsoleOutput(std::string_view path, std::size_t limit) {
  auto opened = backend::openLog(path, false);
  if (!opened) return fail(opened.error());
  std::size_t size = backend::logSize(*opened);
  std::lock_guard lock(consoleMutex());
  Sink& s = sink();
  std::string held = std::exchange(s.held, std::string());
  s.kind = Sink::Kind::Log;
  s.path = std::string(path);
  s.log = std::move(*opened);
  s.size = size;
  s.limit = limit;
  if (!held.empty()) writeLog(s, held);
  return {};
}

void endConsoleLog() {
  std::lock_guard lock(consoleMutex());
  Sink& s = sink();
  s.log = NativeHandle();
  s.held.clear();
  s.kind = Sink::Kind::Console;
}

}  // namespace ostrel::platform
