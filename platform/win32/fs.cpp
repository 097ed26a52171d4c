// The file system on Windows. Every call goes through the \\?\ form of the absolute path, so a
// path means exactly what it says: no trailing dot or blank is dropped, CON or NUL is an ordinary
// file name, and long paths work. Reparse points that stand for another name (symbolic links,
// junctions) are links: reported as such and never entered.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/paths.h"
#include "platform/fs.h"
#include "platform/win32/windows_support.h"

namespace ostrel::platform {
namespace {

bool isMissing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

FileInfo infoFromAttributes(DWORD attributes, DWORD reparseTag, std::int64_t size) {
  FileInfo info;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(reparseTag)) {
    info.type = FileType::Link;
  } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    info.type = FileType::Directory;
  } else if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) {
    info.type = FileType::Other;
  } else {
    info.type = FileType::Regular;
  }
  info.size = (info.type == FileType::Regular) ? size : 0;
  return info;
}

std::int64_t sizeOf(DWORD high, DWORD low) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(high) << 32) | low);
}

// One directory entry as the listing reports it: enough to know a link without opening it.
struct DirEntry {
  std::string name;  // UTF-8
  std::wstring wideName;
  DWORD attributes = 0;
  DWORD reparseTag = 0;
  std::int64_t size = 0;
};

DirEntry entryFromFindData(const WIN32_FIND_DATAW& data) {
  DirEntry entry;
  entry.wideName = data.cFileName;
  entry.name = narrow(entry.wideName);
  entry.attributes = data.dwFileAttributes;
  entry.reparseTag = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? data.dwReserved0 : 0;
  entry.size = sizeOf(data.nFileSizeHigh, data.nFileSizeLow);
  return entry;
}

std::wstring childOf(const std::wstring& dir, const std::wstring& name) {
  std::wstring out = dir;
  if (out.empty() || out.back() != L'\\') out.push_back(L'\\');
  return out + name;
}

// The entries of a directory, "." and ".." left out, in ascending byte order of their UTF-8
// names.
Result<std::vector<DirEntry>> listDirectory(const std::wstring& dir, std::string_view shown) {
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileExW(childOf(dir, L"*").c_str(), FindExInfoBasic, &data,
                                   FindExSearchNameMatch, nullptr, 0);
  std::vector<DirEntry> entries;
  if (find == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return entries;  // no entries at all (a drive's root)
    return fail(windowsError("open " + std::string(shown), code));
  }
  do {
    std::wstring_view name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    entries.push_back(entryFromFindData(data));
  } while (::FindNextFileW(find, &data));
  DWORD code = ::GetLastError();
  ::FindClose(find);
  if (code != ERROR_NO_MORE_FILES) return fail(windowsError("readdir " + std::string(shown), code));
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

// The path's own entry, not following a link at its end.
Result<DirEntry> lookUp(const std::wstring& path, std::string_view shown) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
    return fail(windowsError("lstat " + std::string(shown), ::GetLastError()));
  }
  DirEntry entry;
  entry.attributes = data.dwFileAttributes;
  entry.size = sizeOf(data.nFileSizeHigh, data.nFileSizeLow);
  if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    // Only a listing tells the reparse tag without opening the link.
    WIN32_FIND_DATAW find;
    HANDLE h = ::FindFirstFileExW(path.c_str(), FindExInfoBasic, &find, FindExSearchNameMatch,
                                  nullptr, 0);
    if (h != INVALID_HANDLE_VALUE) {
      entry.reparseTag = find.dwReserved0;
      ::FindClose(h);
    } else {
      entry.reparseTag = IO_REPARSE_TAG_SYMLINK;  // unknown: never go through it
    }
  }
  return entry;
}

Result<std::string> readLimited(std::string_view path, std::size_t limit) {
  std::string shown(path);
  auto wide = extendedPath(path);
  if (!wide) return fail(wide.error());
  ScopedHandle file(::CreateFileW(wide->c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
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

Result<void> makeDirectories(const std::string& absolute) {
  auto wide = extendedPath(absolute);
  if (!wide) return fail(wide.error());
  const std::wstring& extended = *wide;
  DWORD attributes = ::GetFileAttributesW(extended.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return {};
    return fail(windowsError("mkdir " + absolute, ERROR_ALREADY_EXISTS));
  }
  std::size_t volume = paths::volumeNameLength(absolute);
  std::size_t cut = absolute.find_last_of("\\/");
  if (cut != std::string::npos && cut > volume) {
    if (auto r = makeDirectories(absolute.substr(0, cut)); !r) return r;
  }
  if (!::CreateDirectoryW(extended.c_str(), nullptr)) {
    DWORD code = ::GetLastError();
    attributes = ::GetFileAttributesW(extended.c_str());
    // Another task may have made it meanwhile; a directory there is all we want.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return {};
    return fail(windowsError("mkdir " + absolute, code));
  }
  return {};
}

// Deletes a file or an empty directory (a link to a directory is one); a read-only attribute
// is cleared once if it stands in the way. A vanished entry is not a failure.
Result<void> removeOne(const std::wstring& path, const std::string& shown, DWORD attributes) {
  bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    BOOL ok = directory ? ::RemoveDirectoryW(path.c_str()) : ::DeleteFileW(path.c_str());
    if (ok) return {};
    DWORD code = ::GetLastError();
    if (isMissing(code)) return {};
    if (attempt == 0 && code == ERROR_ACCESS_DENIED && (attributes & FILE_ATTRIBUTE_READONLY)) {
      ::SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
      continue;
    }
    return fail(windowsError("remove " + shown, code));
  }
  return {};
}

Result<void> removeTree(const std::wstring& path, const std::string& shown, DWORD attributes,
                        DWORD reparseTag) {
  bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(reparseTag);
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || link) return removeOne(path, shown, attributes);
  Result<void> first;
  auto entries = listDirectory(path, shown);
  if (!entries) {
    first = fail(entries.error());
  } else {
    for (const DirEntry& entry : *entries) {
      auto r = removeTree(childOf(path, entry.wideName), paths::join(shown, entry.name),
                          entry.attributes, entry.reparseTag);
      if (!r && first) first = r;
    }
  }
  auto r = removeOne(path, shown, attributes);
  if (!first) return first;
  return r;
}

void walkDirectory(const std::wstring& dir, const std::vector<DirEntry>& entries,
                   const std::string& path, const std::function<void(const WalkEntry&)>& visit) {
  for (const DirEntry& child : entries) {
    WalkEntry entry;
    entry.path = paths::join(path, child.name);
    entry.info = infoFromAttributes(child.attributes, child.reparseTag, child.size);
    if (entry.info.type != FileType::Directory) {
      visit(entry);
      continue;
    }
    // A directory is listed before it is reported, so one that can't be listed is reported
    // once, with its error, and not entered.
    std::wstring wide = childOf(dir, child.wideName);
    auto grandchildren = listDirectory(wide, entry.path);
    if (!grandchildren) {
      entry.error = grandchildren.error();
      visit(entry);
      continue;
    }
    visit(entry);
    walkDirectory(wide, *grandchildren, entry.path, visit);
  }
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

Result<std::string> readFilePrefix(std::string_view path, std::size_t limit) {
  return readLimited(path, limit);
}

Result<void> readFileBlocks(std::string_view path, std::size_t blockSize,
                            const std::function<bool(std::string_view)>& consume) {
  std::string shown(path);
  auto wide = extendedPath(path);
  if (!wide) return fail(wide.error());
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, which is then refused below.
  ScopedHandle file(::CreateFileW(wide->c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return fail(windowsError("open " + shown, ::GetLastError()));
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(file.get(), &info)) {
    return fail(windowsError("stat " + shown, ::GetLastError()));
  }
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
      ::GetFileType(file.get()) != FILE_TYPE_DISK) {
    return fail("read " + shown + ": not a regular file");
  }
  std::string block(blockSize, '\0');
  for (;;) {
    std::size_t filled = 0;
    while (filled < blockSize) {
      DWORD want = static_cast<DWORD>(std::min<std::size_t>(blockSize - filled, 1u << 30));
      DWORD got = 0;
      if (!::ReadFile(file.get(), block.data() + filled, want, &got, nullptr)) {
        DWORD code = ::GetLastError();
        if (code == ERROR_HANDLE_EOF) break;
        return fail(windowsError("read " + shown, code));
      }
      if (got == 0) break;
      filled += got;
    }
    if (filled > 0 && !consume(std::string_view(block.data(), filled))) return {};
    if (filled < blockSize) return {};
  }
}

Result<void> writeFile(std::string_view path, std::string_view bytes) {
  std::string shown(path);
  auto wide = extendedPath(path);
  if (!wide) return fail(wide.error());
  ScopedHandle file(::CreateFileW(wide->c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return fail(windowsError("open " + shown, ::GetLastError()));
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

Result<void> removeAll(std::string_view path) {
  if (path.empty()) return {};
  std::string shown(path);
  auto wide = extendedPath(path);
  if (!wide) return fail(wide.error());
  auto entry = lookUp(*wide, shown);
  if (!entry) {
    if (entry.error().notFound) return {};
    return fail(entry.error());
  }
  return removeTree(*wide, shown, entry->attributes, entry->reparseTag);
}

Result<FileInfo> statPath(std::string_view path) {
  std::string shown(path);
  auto wide = extendedPath(path);
  if (!wide) return fail(wide.error());
  ScopedHandle file(::CreateFileW(wide->c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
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
  auto entry = lookUp(*wide, shown);
  if (!entry) return fail(entry.error());
  return infoFromAttributes(entry->attributes, entry->reparseTag, entry->size);
}

void walkTree(std::string_view root, const std::function<void(const WalkEntry&)>& visit) {
  WalkEntry entry;
  entry.path = std::string(root);
  auto wide = extendedPath(root);
  if (!wide) {
    entry.error = wide.error();
    visit(entry);
    return;
  }
  auto self = lookUp(*wide, entry.path);
  if (!self) {
    entry.error = self.error();
    visit(entry);
    return;
  }
  entry.info = infoFromAttributes(self->attributes, self->reparseTag, self->size);
  if (entry.info.type != FileType::Directory) {
    visit(entry);
    return;
  }
  auto entries = listDirectory(*wide, entry.path);
  if (!entries) {
    entry.error = entries.error();
    visit(entry);
    return;
  }
  visit(entry);
  walkDirectory(*wide, *entries, entry.path, visit);
}

}  // namespace ostrel::platform
