#include "platform/console.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/fs_test_support.h"
#include "tests/support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/win32/windows_support.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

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
  auto held = holdDirectory(dir.path());
  ASSERT_TRUE(held) << held.error().text;
  holdConsoleOutput();
  writeStdout("held\n");
  auto opened = logConsoleOutput(*held, "agent.log", 16);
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

// The log is opened and turned over only through the directory it was named in, by name within
// it: a link or a second name in place of either file is never written through or moved over
// something else, and a directory renamed away after the check keeps its log (POSIX; on Windows a
// held directory cannot be renamed).
TEST(ConsoleLog, NeverWritesThroughALinkOrASecondName) {
  TempDir dir;
  ASSERT_TRUE(createDirectories(dir.file("work")));
  ASSERT_TRUE(writeFile(dir.file("outside.txt"), "precious"));
  auto held = holdDirectory(dir.file("work"));
  ASSERT_TRUE(held) << held.error().text;
  auto outside = [&] { return readFile(dir.file("outside.txt")).value_or("gone"); };

#ifdef _WIN32
  ASSERT_TRUE(::CreateHardLinkW(widen(dir.file("work\\agent.log")).c_str(),
                                widen(dir.file("outside.txt")).c_str(), nullptr));
#else
  ASSERT_EQ(::link(dir.file("outside.txt").c_str(), dir.file("work/agent.log").c_str()), 0);
#endif
  auto linked = logConsoleOutput(*held, "agent.log", 1024);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text, dir.file("work/agent.log") + " has other names");
  EXPECT_EQ(outside(), "precious");
  ASSERT_TRUE(removeAll(dir.file("work/agent.log")));

#ifndef _WIN32
  ASSERT_EQ(::symlink(dir.file("outside.txt").c_str(), dir.file("work/agent.log").c_str()), 0);
  auto symlinked = logConsoleOutput(*held, "agent.log", 1024);
  ASSERT_FALSE(symlinked);
  EXPECT_EQ(symlinked.error().text, dir.file("work/agent.log") + " is a link, not a file");
  ASSERT_TRUE(removeAll(dir.file("work/agent.log")));

  // The older file's name is a link: turning over replaces the link, not what it leads to. And
  // the directory's path now leads elsewhere: the log stays in the one that was held.
  ASSERT_EQ(::symlink(dir.file("outside.txt").c_str(), dir.file("work/agent.log.1").c_str()), 0);
  ASSERT_TRUE(logConsoleOutput(*held, "agent.log", 8));
  writeStdout("first\n");
  flushConsole();
  ASSERT_EQ(::rename(dir.file("work").c_str(), dir.file("moved").c_str()), 0);
  ASSERT_TRUE(createDirectories(dir.file("work")));
  writeStdout("second\n");  // past the limit: turns over
  endConsoleLog();
  EXPECT_EQ(outside(), "precious");
  EXPECT_EQ(readFile(dir.file("moved/agent.log.1")).value_or("missing"), "first\n");
  EXPECT_EQ(readFile(dir.file("moved/agent.log")).value_or("missing"), "second\n");
  EXPECT_FALSE(readFile(dir.file("work/agent.log")));
#endif
}

// Standard output replaced by a pipe for the lifetime of the object; reads what comes through
// on a task of its own once `startReading` is called, until the pipe is closed.
class PipedStdout {
 public:
  PipedStdout() {
#ifdef _WIN32
    HANDLE read, write;
    EXPECT_TRUE(::CreatePipe(&read, &write, nullptr, 0));
    read_ = read;
    write_ = write;
    saved_ = ::GetStdHandle(STD_OUTPUT_HANDLE);
    ::SetStdHandle(STD_OUTPUT_HANDLE, write);
#else
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_ = fds[0];
    saved_ = ::dup(1);
    ::dup2(fds[1], 1);
    ::close(fds[1]);
#endif
  }
  ~PipedStdout() {
    restore();
    if (reader_.joinable()) reader_.join();
#ifdef _WIN32
    ::CloseHandle(read_);
#else
    ::close(read_);
#endif
  }
  PipedStdout(const PipedStdout&) = delete;
  PipedStdout& operator=(const PipedStdout&) = delete;

  void startReading() {
    reader_ = std::thread([this] {
      char buffer[4096];
      for (;;) {
#ifdef _WIN32
        DWORD n = 0;
        if (!::ReadFile(read_, buffer, sizeof buffer, &n, nullptr) || n == 0) return;
#else
        ssize_t n = ::read(read_, buffer, sizeof buffer);
        if (n <= 0) return;
#endif
        text_.append(buffer, static_cast<std::size_t>(n));
      }
    });
  }
  // Gives standard output back and closes the pipe's writing end; what was read so far (all of it
  // once the reader has ended).
  std::string finish() {
    restore();
    if (reader_.joinable()) reader_.join();
    return text_;
  }

 private:
  void restore() {
    if (restored_) return;
    restored_ = true;
#ifdef _WIN32
    ::SetStdHandle(STD_OUTPUT_HANDLE, saved_);
    ::CloseHandle(write_);
#else
    ::dup2(saved_, 1);
    ::close(saved_);
#endif
  }
#ifdef _WIN32
  HANDLE read_, write_, saved_;
#else
  int read_, saved_;
#endif
  bool restored_ = false;
  std::thread reader_;
  std::string text_;
};

// A console that takes no writes (a selection held in its window, a pipe nobody reads) holds up
// no task: messages wait in a bounded queue, those past it are dropped and counted, and once the
// console takes writes again everything queued comes out in order.
TEST(Console, ATaskNeverWaitsForTheConsole) {
  flushConsole();
  PipedStdout out;
  const std::string pad(1000, '.');
  const int count = 600;  // far more than the pipe and the queue hold together
  auto writes = std::async(std::launch::async, [&] {
    for (int i = 0; i < count; ++i) writeStdout("line " + std::to_string(i) + " " + pad + "\n");
  });
  ASSERT_EQ(writes.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "a write waited for the console";
  out.startReading();
  flushConsole();
  writeStdout("after\n");
  flushConsole();
  std::string text = out.finish();

  // Every message is either written, in order, or counted by the note written before the next
  // one that found room (the console may take some writes again while the burst goes on, as a
  // pipe under Wine does), and everything is accounted for before "after".
  const std::string notePrefix = "(the console did not keep up: ";
  int expected = 0;
  int dropped = 0;
  bool sawAfter = false;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "an unfinished line at " << at;
    std::string line = text.substr(at, end - at);
    at = end + 1;
    ASSERT_FALSE(sawAfter) << "after \"after\": " << line;
    if (line.starts_with("line ")) {
      ASSERT_EQ(std::stoi(line.substr(5)), expected) << "out of order or an uncounted gap";
      ++expected;
    } else if (line.starts_with(notePrefix)) {
      int n = std::stoi(line.substr(notePrefix.size()));
      ASSERT_GT(n, 0) << line;
      EXPECT_EQ(line,
                notePrefix + std::to_string(n) + (n == 1 ? " message" : " messages") + " dropped)");
      expected += n;
      dropped += n;
    } else {
      ASSERT_EQ(line, "after");
      sawAfter = true;
    }
  }
  EXPECT_TRUE(sawAfter);
  EXPECT_EQ(expected, count) << "messages neither written nor counted";
  EXPECT_GT(dropped, 0) << "nothing was dropped";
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
