// The console on POSIX: the standard streams and the log file written whole, and a line read with
// the terminal's echo off.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <iterator>
#include <optional>

#include "platform/console.h"
#include "platform/console_backend.h"
#include "platform/fs.h"
#include "platform/posix/posix_support.h"

namespace ostrel::platform {
namespace {

void writeFd(int fd, std::string_view message) {
  while (!message.empty()) {
    ssize_t n = ::write(fd, message.data(), message.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    message.remove_prefix(static_cast<std::size_t>(n));
  }
}

// While a secret is read with the echo off, a signal that would end the process first gives the
// terminal its settings back: otherwise the shell the user returns to echoes nothing. Only the
// signals whose default action ends the process are taken, and only while they have it.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct termios savedTerminal;  // written before the handlers are set, read only by them

void restoreTerminalAndEnd(int signal) {
  ::tcsetattr(0, TCSANOW, &savedTerminal);
  [[maybe_unused]] auto n = ::write(1, "\n", 1);
  // The default action, once this handler returns (the signal is blocked until then).
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

// Sets the handler above for each ending signal that still has its default action; the
// destructor puts back what was there.
class TerminalGuard {
 public:
  TerminalGuard() {
    struct sigaction action {};
    action.sa_handler = &restoreTerminalAndEnd;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
      struct sigaction previous {};
      if (::sigaction(kEndingSignals[i], nullptr, &previous) != 0 ||
          previous.sa_handler != SIG_DFL || (previous.sa_flags & SA_SIGINFO)) {
        continue;
      }
      taken_[i] = ::sigaction(kEndingSignals[i], &action, &previous_[i]) == 0;
    }
  }
  ~TerminalGuard() {
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
      if (taken_[i]) ::sigaction(kEndingSignals[i], &previous_[i], nullptr);
    }
  }
  TerminalGuard(const TerminalGuard&) = delete;
  TerminalGuard& operator=(const TerminalGuard&) = delete;

 private:
  bool taken_[std::size(kEndingSignals)] = {};
  struct sigaction previous_[std::size(kEndingSignals)] = {};
};

}  // namespace

namespace console_backend {

void write(Stream stream, std::string_view message) {
  writeFd(stream == Stream::Out ? 1 : 2, message);
}

unsigned long processId() { return static_cast<unsigned long>(::getpid()); }

std::size_t logSize(const NativeHandle& log) {
  struct stat st {};
  return ::fstat(static_cast<int>(log.get()), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
}

void appendLog(const NativeHandle& log, std::string_view message) {
  writeFd(static_cast<int>(log.get()), message);
}

}  // namespace console_backend

std::string readSecretLine() {
  flushConsole();  // the prompt shows before the answer is read
  struct termios saved;
  bool terminal = ::isatty(0) == 1 && ::tcgetattr(0, &saved) == 0;
  std::optional<TerminalGuard> guard;
  if (terminal) {
    savedTerminal = saved;
    guard.emplace();  // before the echo goes off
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
    guard.reset();
    // The typed line feed was not echoed: move the cursor on ourselves.
    writeStdout("\n");
  }
  return line;
}

}  // namespace ostrel::platform
