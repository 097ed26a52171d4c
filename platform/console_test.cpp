#include "platform/console.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/fs.h"
#include "tests/support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#endif

namespace ostrel::platform {
namespace {

// Standard input replaced by a pipe holding `input` (already closed for writing) for the
// lifetime of the object.
class PipedStdin {
 public:
  explicit PipedStdin(const std::string& input) {
#ifdef _WIN32
    HANDLE read, write;
    EXPECT_TRUE(::CreatePipe(&read, &write, nullptr, 0));
    DWORD written = 0;
    ::WriteFile(write, input.data(), static_cast<DWORD>(input.size()), &written, nullptr);
    ::CloseHandle(write);
    saved_ = ::GetStdHandle(STD_INPUT_HANDLE);
    ::SetStdHandle(STD_INPUT_HANDLE, read);
#else
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    saved_ = ::dup(0);
    ::dup2(fds[0], 0);
    ::close(fds[0]);
#endif
  }
  ~PipedStdin() {
#ifdef _WIN32
    ::CloseHandle(::GetStdHandle(STD_INPUT_HANDLE));
    ::SetStdHandle(STD_INPUT_HANDLE, saved_);
#else
    ::dup2(saved_, 0);
    ::close(saved_);
#endif
  }
  PipedStdin(const PipedStdin&) = delete;
  PipedStdin& operator=(const PipedStdin&) = delete;

 private:
#ifdef _WIN32
  HANDLE saved_;
#else
  int saved_;
#endif
};

TEST(ReadSecretLine, ReadsUpToAndIncludingTheLineFeed) {
  PipedStdin input("s3cret token\r\nnext line");
  EXPECT_EQ(readSecretLine(), "s3cret token\r\n");
  EXPECT_EQ(readSecretLine(), "next line");  // the end of input ends the line
  EXPECT_EQ(readSecretLine(), "");
}

// A process without a console logs what it would print: what it wrote before the log was named
// comes first, and the file starts over (keeping one older file) when a message would pass the
// limit.
TEST(ConsoleLog, HeldLinesComeFirstAndTheFileTurnsOverAtTheLimit) {
  TempDir dir;
  const std::string log = dir.file("agent.log");
  holdConsoleOutput();
  writeStdout("held\n");
  auto opened = logConsoleOutput(log, 16);
  writeStdout("0123456789\n");  // 16 bytes with the held line: still fits
  writeStderr("next\n");        // would make 21: the file turns over first
  writeStdout("again\n");
  writeStdout("0123456789\n");  // would make 22: turns over again, the oldest goes
  endConsoleLog();
  ASSERT_TRUE(opened) << opened.error().text;
  auto current = readFile(log);
  auto older = readFile(log + ".1");
  ASSERT_TRUE(current && older);
  EXPECT_EQ(*current, "0123456789\n");
  EXPECT_EQ(*older, "next\nagain\n");
}

#ifndef _WIN32
// Whether the terminal behind `fd` echoes what is typed; nullopt when it can't be read.
std::optional<bool> echoes(int fd) {
  struct termios t;
  if (::tcgetattr(fd, &t) != 0) return std::nullopt;
  return (t.c_lflag & ECHO) != 0;
}

// Polls `condition` every 10 ms until it holds or `bound` has passed.
template <typename Condition>
bool waitFor(Condition condition, std::chrono::milliseconds bound) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A user who presses Ctrl+C at the token prompt gets a terminal that echoes again: the process
// ends as the signal ends it, with the terminal's settings put back first.
TEST(ReadSecretLine, EndingSignalGivesTheTerminalItsEchoBack) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(echoes(terminal), true);

  for (int signal : {SIGINT, SIGTERM}) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(terminal, 0);
      (void)readSecretLine();
      ::_exit(0);
    }
    // The prompt reads once the echo is off.
    EXPECT_TRUE(waitFor([&] { return echoes(terminal) == false; }, std::chrono::seconds(20)));
    ::kill(pid, signal);
    int status = 0;
    if (!waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                 std::chrono::seconds(20))) {
      ADD_FAILURE() << "the prompt did not end on signal " << signal;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "status " << status;
    EXPECT_EQ(echoes(terminal), true) << "signal " << signal;
  }
  ::close(terminal);
  ::close(master);
}
#endif

}  // namespace
}  // namespace ostrel::platform
