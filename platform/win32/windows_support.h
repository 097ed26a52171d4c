// What the Windows backend shares: UTF-8 <-> UTF-16, error texts from GetLastError, an owning
// HANDLE, and the \\?\ form of a path. Included only by platform/win32/*.cpp.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "platform/fs.h"

namespace ostrel::platform {

[[nodiscard]] std::wstring widen(std::string_view utf8);
[[nodiscard]] std::string narrow(std::wstring_view utf16);

// "<context>: <the system's message>", e.g. "open C:\x: The system cannot find the file
// specified." ErrorCode::kNotFound is set for a missing file, directory on the path, or network
// path.
[[nodiscard]] Error windowsError(std::string_view context, DWORD code);

// The absolute path in the \\?\ form (\\?\C:\x, \\?\UNC\host\share\x), which the system takes
// as it is: no trailing dot or blank is dropped and CON is a file like any other. Under WOW64 a
// path inside System32 is given under Sysnative (seenNatively).
[[nodiscard]] Result<std::wstring> extendedPath(std::string_view path);

// The directory to search for a PATH entry `dir`: under WOW64 a directory inside System32 is
// searched as the same directory under Sysnative (where the system has it), so that the native
// 64-bit programs are found and started; otherwise `dir` itself.
[[nodiscard]] std::string searchedDirectory(const std::string& dir);

// The absolute path as the agent must name it to reach what 64-bit programs see there: under
// WOW64 a path inside System32 is named under Sysnative (where the system has it), so that the
// file system redirector does not send the agent's own files to SysWOW64; otherwise `absolute`.
[[nodiscard]] std::string seenNatively(const std::string& absolute);

// Owns one HANDLE (either invalid value counts as none); closes it on destruction. Move-only.
class ScopedHandle {
 public:
  ScopedHandle() = default;
  explicit ScopedHandle(HANDLE h) : h_(h) {}
  ~ScopedHandle() { reset(); }
  ScopedHandle(ScopedHandle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  ScopedHandle& operator=(ScopedHandle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset(HANDLE h = nullptr) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

// The portable owner of a handle, and the HANDLE it owns.
[[nodiscard]] inline NativeHandle nativeHandle(ScopedHandle handle) {
  if (!handle.valid()) return NativeHandle();
  return NativeHandle(reinterpret_cast<std::intptr_t>(handle.release()));
}
[[nodiscard]] inline HANDLE handleOf(const NativeHandle& handle) {
  return reinterpret_cast<HANDLE>(handle.get());
}

}  // namespace ostrel::platform
