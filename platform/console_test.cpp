#include "platform/console.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/fs.h"
#include "tests/support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#else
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

}  // namespace
}  // namespace ostrel::platform
