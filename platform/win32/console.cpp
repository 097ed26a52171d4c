// The console on Windows: the standard streams and the log file written whole, bytes as given (no
// code-page conversion), and a line read with the console's echo off.
#include <algorithm>

#include "platform/console.h"
#include "platform/console_backend.h"
#include "platform/win32/windows_support.h"

namespace ostrel::platform {
namespace {

void writeHandle(HANDLE h, std::string_view message) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  while (!message.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(message.size(), 1u << 20));
    DWORD written = 0;
    if (!::WriteFile(h, message.data(), chunk, &written, nullptr) || written == 0) return;
    message.remove_prefix(written);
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

namespace console_backend {

void write(Stream stream, std::string_view message) {
  writeHandle(::GetStdHandle(stream == Stream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE),
              message);
}

Result<NativeHandle> openLog(std::string_view path, bool truncate) {
  auto extended = extendedPath(path);
  if (!extended) return fail(extended.error());
  // Readers may follow the log while it is written, and it may be renamed under them.
  ScopedHandle file(::CreateFileW(
      extended->c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
      truncate ? CREATE_ALWAYS : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    return fail(windowsError("open " + std::string(path), ::GetLastError()));
  }
  return nativeHandle(std::move(file));
}

std::size_t logSize(const NativeHandle& log) {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(handleOf(log), &size)) return 0;
  return static_cast<std::size_t>(size.QuadPart);
}

void appendLog(const NativeHandle& log, std::string_view message) {
  writeHandle(handleOf(log), message);
}

void moveLogAside(std::string_view path) {
  auto from = extendedPath(path);
  auto to = extendedPath(std::string(path) + ".1");
  if (from && to) ::MoveFileExW(from->c_str(), to->c_str(), MOVEFILE_REPLACE_EXISTING);
}

}  // namespace console_backend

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
