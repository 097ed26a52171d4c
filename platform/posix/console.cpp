// The console on POSIX: whole messages in one write under one lock, and a line read with the
// terminal's echo off.
#include <errno.h>
#include <termios.h>
#include <unistd.h>

#include <mutex>

#include "platform/console.h"

namespace ostrel::platform {
namespace {

std::mutex& consoleMutex() {
  static std::mutex mu;
  return mu;
}

void writeAll(int fd, std::string_view message) {
  std::lock_guard lock(consoleMutex());
  while (!message.empty()) {
    ssize_t n = ::write(fd, message.data(), message.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a console that can't be written
    }
    message.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void writeStdout(std::string_view message) { writeAll(1, message); }
void writeStderr(std::string_view message) { writeAll(2, message); }

std::string readSecretLine() {
  struct termios saved;
  bool terminal = ::isatty(0) == 1 && ::tcgetattr(0, &saved) == 0;
  if (terminal) {
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(0, TCSANOW, &quiet);
  }
  std::string line;
  for (;;) {
    char c;
    ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.push_back(c);
    if (c == '\n') break;
  }
  if (terminal) {
    ::tcsetattr(0, TCSANOW, &saved);
    // The typed line feed was not echoed: move the cursor on ourselves.
    writeStdout("\n");
  }
  return line;
}

}  // namespace ostrel::platform
