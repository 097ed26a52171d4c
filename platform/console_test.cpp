#include "platform/console.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace ostrel::platform
