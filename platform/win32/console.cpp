// The console on Windows: whole messages in one WriteFile under one lock, bytes as given (no
// code-page conversion), and a line read with the console's echo off.
#include <algorithm>
#include <mutex>

#include "platform/console.h"
#include "platform/win32/windows_support.h"

namespace ostrel::platform {
namespace {

std::mutex& consoleMutex() {
  static std::mutex mu;
  return mu;
}

void writeAll(DWORD which, std::string_view message) {
  std::lock_guard lock(consoleMutex());
  HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  while (!message.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(message.size(), 1u << 20));
    DWORD written = 0;
    if (!::WriteFile(h, message.data(), chunk, &written, nullptr) || written == 0) return;
    message.remove_prefix(written);
  }
}

}  // namespace

void writeStdout(std::string_view message) { writeAll(STD_OUTPUT_HANDLE, message); }
void writeStderr(std::string_view message) { writeAll(STD_ERROR_HANDLE, message); }

std::string readSecretLine() {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  std::string line;
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return line;
  DWORD saved = 0;
  bool console = ::GetConsoleMode(in, &saved) != 0;
  if (console) ::SetConsoleMode(in, saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  for (;;) {
    char c;
    DWORD got = 0;
    if (!::ReadFile(in, &c, 1, &got, nullptr) || got == 0) break;
    line.push_back(c);
    if (c == '\n') break;
  }
  if (console) {
    ::SetConsoleMode(in, saved);
    // The typed line end was not echoed: move the cursor on ourselves.
    writeStdout("\n");
  }
  return line;
}

}  // namespace ostrel::platform
