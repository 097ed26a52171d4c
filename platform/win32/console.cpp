// The console on Windows: whole messages in one WriteFile under one lock, bytes as given (no
// code-page conversion), and a line read with the console's echo off; or, for a process without
// a console (a service), a log file.
#include <algorithm>
#include <mutex>

#include "platform/console.h"
#include "platform/win32/windows_support.h"

namespace ostrel::platform {
namespace {

// Where messages go, under the console lock.
struct Sink {
  enum class Kind { Console, Held, Log } kind = Kind::Console;
  std::string held;
  std::wstring path;  // the log file, \\?\ form
  ScopedHandle file;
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

void writeHandle(HANDLE h, std::string_view message) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  while (!message.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(message.size(), 1u << 20));
    DWORD written = 0;
    if (!::WriteFile(h, message.data(), chunk, &written, nullptr) || written == 0) return;
    message.remove_prefix(written);
  }
}

// Readers may follow the log while it is written, and it may be renamed under them.
HANDLE openLog(const std::wstring& path, DWORD disposition) {
  return ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                       disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Appends to the log, first starting a new file when this message would pass the limit.
void writeLog(Sink& s, std::string_view message) {
  if (s.size > 0 && s.size + message.size() > s.limit) {
    s.file.reset();
    ::MoveFileExW(s.path.c_str(), (s.path + L".1").c_str(), MOVEFILE_REPLACE_EXISTING);
    s.file.reset(openLog(s.path, CREATE_ALWAYS));
    s.size = 0;
    if (!s.file.valid()) {
      s.kind = Sink::Kind::Console;  // the log is gone: the console is all there is
      return;
    }
  }
  writeHandle(s.file.get(), message);
  s.size += message.size();
}

void writeAll(DWORD which, std::string_view message) {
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
      writeHandle(::GetStdHandle(which), message);
      return;
  }
}

// While a secret is read with the echo off, Ctrl+C, Ctrl+Break or closing the console first
// gives the console its input mode back; returning FALSE lets the next handler (or the default
// one, which ends the process) act as it would have.
HANDLE promptInput = nullptr;
DWORD promptSavedMode = 0;

BOOL WINAPI restoreConsoleMode(DWORD) {
  ::SetConsoleMode(promptInput, promptSavedMode);
  return FALSE;
}

}  // namespace

void writeStdout(std::string_view message) { writeAll(STD_OUTPUT_HANDLE, message); }
void writeStderr(std::string_view message) { writeAll(STD_ERROR_HANDLE, message); }

void holdConsoleOutput() {
  std::lock_guard lock(consoleMutex());
  if (sink().kind == Sink::Kind::Console) sink().kind = Sink::Kind::Held;
}

Result<void> logConsoleOutput(std::string_view path, std::size_t limit) {
  auto extended = extendedPath(path);
  if (!extended) return fail(extended.error());
  ScopedHandle file(openLog(*extended, OPEN_ALWAYS));
  if (!file.valid()) return fail(windowsError("open " + std::string(path), ::GetLastError()));
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.get(), &size)) size.QuadPart = 0;
  std::lock_guard lock(consoleMutex());
  Sink& s = sink();
  std::string held = std::move(s.held);
  s.held.clear();
  s.kind = Sink::Kind::Log;
  s.path = std::move(*extended);
  s.file = std::move(file);
  s.size = static_cast<std::size_t>(size.QuadPart);
  s.limit = limit;
  if (!held.empty()) writeLog(s, held);
  return {};
}

void endConsoleLog() {
  std::lock_guard lock(consoleMutex());
  Sink& s = sink();
  s.file.reset();
  s.held.clear();
  s.kind = Sink::Kind::Console;
}

std::string readSecretLine() {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  std::string line;
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return line;
  DWORD saved = 0;
  bool console = ::GetConsoleMode(in, &saved) != 0;
  bool handler = false;
  if (console) {
    promptInput = in;
    promptSavedMode = saved;
    handler = ::SetConsoleCtrlHandler(&restoreConsoleMode, TRUE) != 0;  // before the echo goes
    ::SetConsoleMode(in, saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  }
  for (;;) {
    char c;
    DWORD got = 0;
    if (!::ReadFile(in, &c, 1, &got, nullptr) || got == 0) break;
    line.push_back(c);
    if (c == '\n') break;
  }
  if (console) {
    ::SetConsoleMode(in, saved);
    if (handler) ::SetConsoleCtrlHandler(&restoreConsoleMode, FALSE);
    // The typed line end was not echoed: move the cursor on ourselves.
    writeStdout("\n");
  }
  return line;
}

}  // namespace ostrel::platform
