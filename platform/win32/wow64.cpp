// Whether the agent runs under WOW64, the directory a PATH entry is searched as, and how the
// agent's own paths inside System32 are reached.
#include <windows.h>

#include <optional>
#include <string>

#include "platform/fs.h"
#include "platform/win32/windows_support.h"
#include "platform/wow64.h"

namespace ostrel::platform {
namespace {

// IsWow64Process2 (Windows 10 1709 and later) tells an x86 program on ARM64 too; it is looked up
// at run time so the agent still starts where it is missing. IsWow64Process answers FALSE for
// an x86 program on ARM64, so it only serves as the fallback.
bool runningUnderWow64() {
  using IsWow64Process2Fn = BOOL(WINAPI*)(HANDLE, USHORT*, USHORT*);
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  auto isWow64Process2 = kernel ? reinterpret_cast<IsWow64Process2Fn>(reinterpret_cast<void*>(
                                      ::GetProcAddress(kernel, "IsWow64Process2")))
                                : nullptr;
  if (isWow64Process2) {
    USHORT process = IMAGE_FILE_MACHINE_UNKNOWN;
    USHORT native = IMAGE_FILE_MACHINE_UNKNOWN;
    if (isWow64Process2(::GetCurrentProcess(), &process, &native)) {
      return process != IMAGE_FILE_MACHINE_UNKNOWN;
    }
  }
  BOOL wow64 = FALSE;
  return ::IsWow64Process(::GetCurrentProcess(), &wow64) && wow64;
}

// The Windows directory (%SystemRoot%) when the agent runs under WOW64, else "".
const std::string& wow64WindowsDirectory() {
  static const std::string dir = [] {
    if (!runningUnderWow64()) return std::string();
    wchar_t buffer[MAX_PATH + 1];
    UINT n = ::GetSystemWindowsDirectoryW(buffer, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) return std::string();
    return narrow(std::wstring_view(buffer, n));
  }();
  return dir;
}

// `path` (absolute) under Sysnative when the agent runs under WOW64, the path lies inside
// System32 and the system has Sysnative (Windows Vista and later); otherwise std::nullopt.
std::optional<std::string> underSysnative(const std::string& path) {
  const std::string& windowsDir = wow64WindowsDirectory();
  if (windowsDir.empty()) return std::nullopt;
  auto native = sysnativeDirectory(path, windowsDir);
  if (!native) return std::nullopt;
  static const bool sysnativeExists = [&] {
    DWORD attributes = ::GetFileAttributesW(widen(windowsDir + "\\Sysnative").c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
  }();
  if (!sysnativeExists) return std::nullopt;
  return native;
}

}  // namespace

std::string searchedDirectory(const std::string& dir) { return underSysnative(dir).value_or(dir); }

std::string seenNatively(const std::string& absolute) {
  return underSysnative(absolute).value_or(absolute);
}

std::optional<std::string> workDirectoryRefusal(std::string_view dir) {
  const std::string& windowsDir = wow64WindowsDirectory();
  if (windowsDir.empty()) return std::nullopt;
  auto absolute = absolutePath(dir);
  if (!absolute) return std::nullopt;  // the work directory's own checks report it
  return system32WorkDirectoryRefusal(*absolute, windowsDir);
}

}  // namespace ostrel::platform
