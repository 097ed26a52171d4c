// The file system on Windows: paths, whole files, and what a path names. A path from outside goes
// through the \\?\ form of its absolute path, so it means exactly what it says: no trailing dot or
// blank is dropped, CON or NUL is an ordinary file name, and long paths work. Reparse points that
// stand for another name (symbolic links, junctions) are links: reported as such and never
// entered. The rest of the backend: opening by handle (fs_handles.cpp), the primitives of the
// walk and the removal (fs_tree.cpp), the held directory (held_directory.cpp), the private
// directory (private_directory.cpp) and who owns a file (accounts.cpp).
#include "platform/fs.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "base/paths.h"
#include "platform/fs_test_support.h"
#include "platform/win32/fs_handles.h"
#include "platform/win32/windows_support.h"

namespace ostrel::platform {
namespace {

std::int64_t sizeOf(DWORD high, DWORD low) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(high) << 32) | low);
}

Result<std::string> readLimited(std::string_view path, std::size_t limit) {
  std::string shown(path);
  auto wide = extendedPath(path);
  if (!wide) return fail(wide.error());
  ScopedHandle file(::CreateFileW(wide->c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return fail(windowsError("open " + shown, ::GetLastError()));
  std::string out;
  LARGE_INTEGER size;
  if (::GetFileSizeEx(file.get(), &size) && size.QuadPart > 0) {
    out.reserve(std::min<std::size_t>(static_cast<std::size_t>(size.QuadPart), limit));
  }
  char buffer[65536];
  while (out.size() < limit) {
    DWORD want = static_cast<DWORD>(std::min(sizeof buffer, limit - out.size()));
    DWORD got = 0;
    if (!::ReadFile(file.get(), buffer, want, &got, nullptr)) {
      DWORD code = ::GetLastError();
      if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) break;
      return fail(windowsError("read " + shown, code));
    }
    if (got == 0) break;
    out.append(buffer, got);
  }
  return out;
}

}  // namespace

std::string nativePath(std::string_view path) { return std::string(path); }

Result<std::string> absolutePath(std::string_view path) {
  if (paths::isAbsolute(path)) return paths::clean(path);
  DWORD size = ::GetCurrentDirectoryW(0, nullptr);
  std::wstring buffer(size, L'\0');
  DWORD n = ::GetCurrentDirectoryW(size, buffer.data());
  if (n == 0 || n >= size) return fail(windowsError("getwd", ::GetLastError()));
  buffer.resize(n);
  std::string cwd = narrow(buffer);
  std::string_view cwdVolume = std::string_view(cwd).substr(0, paths::volumeNameLength(cwd));
  if (!path.empty() && paths::isSeparator(path[0])) {
    // Rooted without a volume: the root of the current directory's volume.
    return paths::clean(std::string(cwdVolume) + std::string(path));
  }
  std::size_t volume = paths::volumeNameLength(path);
  if (volume > 0) {
    // Drive-relative ("D:x"): against the current directory when it is on that drive, else
    // against the drive's root.
    std::string_view drive = path.substr(0, volume);
    std::string_view rest = path.substr(volume);
    if (::CompareStringOrdinal(widen(drive).c_str(), -1, widen(cwdVolume).c_str(), -1, TRUE) ==
        CSTR_EQUAL) {
      return paths::join(cwd, rest);
    }
    return paths::join(std::string(drive) + "\\", rest);
  }
  return paths::join(cwd, path);
}

Result<std::string> readFile(std::string_view path) { return readLimited(path, std::string::npos); }

NativeHandle::~NativeHandle() { ScopedHandle closing(reinterpret_cast<HANDLE>(value_)); }

Result<ReadableFile> openReadableFile(std::string_view path) {
  std::string shown(path);
  auto wide = extendedPath(path);
  if (!wide) return fail(wide.error());
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, which is then refused.
  ScopedHandle file(::CreateFileW(wide->c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return fail(windowsError("open " + shown, ::GetLastError()));
  return regularFile(std::move(file), std::move(shown));
}

Result<void> writeFile(std::string_view path, std::string_view bytes) {
  std::string shown(path);
  auto wide = extendedPath(path);
  if (!wide) return fail(wide.error());
  // Opened and then cut to nothing rather than CREATE_ALWAYS, which fails with access denied on
  // an existing hidden or system file (an existing file keeps its attributes this way).
  ScopedHandle file(::CreateFileW(wide->c_str(), GENERIC_WRITE, kShareRead, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return fail(windowsError("open " + shown, ::GetLastError()));
  if (!::SetEndOfFile(file.get())) return fail(windowsError("truncate " + shown, ::GetLastError()));
  while (!bytes.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file.get(), bytes.data(), chunk, &written, nullptr)) {
      return fail(windowsError("write " + shown, ::GetLastError()));
    }
    bytes.remove_prefix(written);
  }
  if (!::CloseHandle(file.get())) {
    DWORD code = ::GetLastError();
    static_cast<void>(file.release());
    return fail(windowsError("close " + shown, code));
  }
  static_cast<void>(file.release());
  return {};
}

Result<void> createDirectories(std::string_view path) {
  auto absolute = absolutePath(path);
  if (!absolute) return fail(absolute.error());
  return makeDirectories(*absolute);
}

Result<bool> isMountedHere(std::string_view path) {
  auto absolute = absolutePath(path);
  if (!absolute) return fail(absolute.error());
  auto volumeOf = [](const std::string& shown) -> Result<DWORD> {
    auto wide = extendedPath(shown);
    if (!wide) return fail(wide.error());
    ScopedHandle file(::CreateFileW(wide->c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info;
    if (!file.valid() || !::GetFileInformationByHandle(file.get(), &info)) {
      return fail(windowsError("stat " + shown, ::GetLastError()));
    }
    return info.dwVolumeSerialNumber;
  };
  auto self = volumeOf(*absolute);
  if (!self) return fail(self.error());
  auto parent = volumeOf(paths::join(*absolute, ".."));
  if (!parent) return fail(parent.error());
  return *self != *parent;
}

Result<FileInfo> statPath(std::string_view path) {
  std::string shown(path);
  auto wide = extendedPath(path);
  if (!wide) return fail(wide.error());
  ScopedHandle file(::CreateFileW(wide->c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return fail(windowsError("stat " + shown, ::GetLastError()));
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(file.get(), &info)) {
    return fail(windowsError("stat " + shown, ::GetLastError()));
  }
  // Opened through any links, so what it names is no link.
  return infoFromAttributes(info.dwFileAttributes & ~FILE_ATTRIBUTE_REPARSE_POINT, 0,
                            sizeOf(info.nFileSizeHigh, info.nFileSizeLow));
}

Result<FileInfo> lstatPath(std::string_view path) {
  std::string shown(path);
  auto wide = extendedPath(path);
  if (!wide) return fail(wide.error());
  ScopedHandle file = openPathItself(*wide, kLookAccess);
  if (!file.valid()) return fail(windowsError("lstat " + shown, ::GetLastError()));
  auto info = handleInfo(file.get(), shown);
  if (!info) return fail(info.error());
  return infoFromAttributes(info->attributes, info->reparseTag, info->size);
}

}  // namespace ostrel::platform
