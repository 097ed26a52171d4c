// What the POSIX backend shares: error texts from errno, and an owning file descriptor.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace ostrel::platform {

// "<context>: <the system's message, first letter in lower case>", e.g.
// "open /x/y: no such file or directory". ErrorCode::kNotFound is set for ENOENT and ENOTDIR.
[[nodiscard]] Error posixError(std::string_view context, int errnum);

// Owns one file descriptor; closes it on destruction. Move-only.
class ScopedFd {
 public:
  ScopedFd() = default;
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() { reset(); }
  ScopedFd(ScopedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ScopedFd& operator=(ScopedFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

}  // namespace ostrel::platform
