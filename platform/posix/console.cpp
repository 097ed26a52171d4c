// The console on POSIX: whole messages in one write under one lock, and a line read with the
// terminal's echo off; or, for a process without a console, a log file.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <iterator>
#include <mutex>
#include <optional>

#include "platform/console.h"
#include "platform/fs.h"
#include "platform/posix/posix_support.h"

namespace ostrel::platform {
namespace {

// Where messages go, under the console lock.
struct Sink {
  enum class Kind { Console, Held, Log } kind = Kind::Console;
  std::string held;
  std::string path;  // the log file, native form
  int fd = -1;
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

void writeFd(int fd, std::string_view message) {
  while (!message.empty()) {
    ssize_t n = ::write(fd, message.data(), message.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a console that can't be written
    }
    message.remove_prefix(static_cast<std::size_t>(n));
  }
}

int openLog(const std::string& path, int extra) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | extra, 0600);
}

// Appends to the log, first starting a new file when this message would pass the limit.
void writeLog(Sink& s, std::string_view message) {
  if (s.size > 0 && s.size + message.size() > s.limit) {
    ::close(s.fd);
    ::rename(s.path.c_str(), (s.path + ".1").c_str());
    s.fd = openLog(s.path, O_TRUNC);
    s.size = 0;
    if (s.fd < 0) {
      s.kind = Sink::Kind::Console;  // the log is gone: the console is all there is
      return;
    }
  }
  writeFd(s.fd, message);
  s.size += message.size();
}

void writeAll(int fd, std::string_view message) {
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
      writeFd(fd, message);
      return;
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

void writeStdout(std::string_view message) { writeAll(1, message); }
void writeStderr(std::string_view message) { writeAll(2, message); }

void holdConsoleOutput() {
  std::lock_guard lock(consoleMutex());
  if (sink().kind == Sink::Kind::Console) sink().kind = Sink::Kind::Held;
}

Result<void> logConsoleOutput(std::string_view path, std::size_t limit) {
  std::string native = nativePath(path);
  int fd = openLog(native, 0);
  if (fd < 0) return fail(posixError("open " + std::string(path), errno));
  struct stat st {};
  std::size_t size = ::fstat(fd, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
  std::lock_guard lock(consoleMutex());
  Sink& s = sink();
  if (s.fd >= 0) ::close(s.fd);
  std::string held = std::move(s.held);
  s.held.clear();
  s.kind = Sink::Kind::Log;
  s.path = std::move(native);
  s.fd = fd;
  s.size = size;
  s.limit = limit;
  if (!held.empty()) writeLog(s, held);
  return {};
}

void endConsoleLog() {
  std::lock_guard lock(consoleMutex());
  Sink& s = sink();
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
  s.held.clear();
  s.kind = Sink::Kind::Console;
}

std::string readSecretLine() {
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
