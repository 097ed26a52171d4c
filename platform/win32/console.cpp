// The console on Windows: the standard streams and the log file written whole, and a line read
// with the console's echo off. A stream that is a console gets the text as UTF-16
// (WriteConsoleW), since the console would read bytes in its own code page; a pipe or a file
// gets the UTF-8 bytes as they are.
#include <algorithm>
#include <string>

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

// A console shows UTF-16 whatever its code page; each invalid UTF-8 sequence shows as U+FFFD.
void writeConsole(HANDLE h, std::string_view message) {
  std::wstring wide = widen(message);
  std::wstring_view rest = wide;
  while (!rest.empty()) {
    std::size_t chunk = std::min<std::size_t>(rest.size(), 8192);
    // A surrogate pair is written in one piece.
    if (chunk < rest.size() && IS_HIGH_SURROGATE(rest[chunk - 1])) --chunk;
    DWORD written = 0;
    if (!::WriteConsoleW(h, rest.data(), static_cast<DWORD>(chunk), &written, nullptr) ||
        written == 0) {
      return;
    }
    rest.remove_prefix(written);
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
  HANDLE h = ::GetStdHandle(stream == Stream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode)) {
    writeConsole(h, message);
  } else {
    writeHandle(h, message);
  }
}

unsigned long processId() { return ::GetCurrentProcessId(); }

std::size_t logSize(const NativeHandle& log) {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(handleOf(log), &size)) return 0;
  return static_cast<std::size_t>(size.QuadPart);
}

void appendLog(const NativeHandle& log, std::string_view message) {
  writeHandle(handleOf(log), message);
}

}  // namespace console_backend

std::string readSecretLine() {
  flushConsole();  // the prompt shows before the answer is read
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
