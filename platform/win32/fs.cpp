// The file system on Windows. A path from outside goes through the \\?\ form of its absolute path,
// so it means exactly what it says: no trailing dot or blank is dropped, CON or NUL is an ordinary
// file name, and long paths work. Reparse points that stand for another name (symbolic links,
// junctions) are links: reported as such and never entered. Trees are handled through handles:
// each directory is opened once, listed through its handle, and its entries are opened relative
// to it (NtCreateFile with a root directory) without following a reparse point, so a junction
// swapped in after a listing is never followed; removal marks each opened entry for deletion.
#include "platform/fs.h"

#include <aclapi.h>
#include <sddl.h>
#include <winternl.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/paths.h"
#include "platform/access_rules.h"
#include "platform/win32/windows_support.h"

namespace ostrel::platform {
namespace {

bool isMissing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

bool isLink(DWORD attributes, DWORD reparseTag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(reparseTag);
}

FileInfo infoFromAttributes(DWORD attributes, DWORD reparseTag, std::int64_t size) {
  FileInfo info;
  if (isLink(attributes, reparseTag)) {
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

// What an open handle says about the file it names, itself (it was opened without following a
// reparse point).
struct HandleInfo {
  DWORD attributes = 0;
  DWORD reparseTag = 0;
  std::int64_t size = 0;
};

Result<HandleInfo> handleInfo(HANDLE handle, std::string_view shown) {
  FILE_ATTRIBUTE_TAG_INFO tag;
  if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) {
    return fail(windowsError("lstat " + std::string(shown), ::GetLastError()));
  }
  HandleInfo info;
  info.attributes = tag.FileAttributes;
  info.reparseTag = (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? tag.ReparseTag : 0;
  if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    FILE_STANDARD_INFO standard;
    if (!::GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard)) {
      return fail(windowsError("lstat " + std::string(shown), ::GetLastError()));
    }
    info.size = standard.EndOfFile.QuadPart;
  }
  return info;
}

// Access for what a walk or a removal does with an entry: look at it, list it if it is a
// directory, and (for removal) clear its read-only attribute and delete it.
constexpr ACCESS_MASK kLookAccess = FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr ACCESS_MASK kListAccess = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr ACCESS_MASK kRemoveAccess =
    DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens a path itself: a link or junction at its end is opened, not what it points to.
ScopedHandle openPathItself(const std::wstring& path, ACCESS_MASK access) {
  return ScopedHandle(::CreateFileW(path.c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                    nullptr));
}

// One NtCreateFile of `name`: one element under the directory open at `root`, or a whole NT path
// (\\??\\...) when `root` is null. FILE_OPEN_REPARSE_POINT and synchronous I/O are always added to
// `options`, so no caller follows a reparse point by accident. The handle, or the system's code.
struct NtCreate {
  ACCESS_MASK access;
  ULONG share;
  ULONG disposition;
  ULONG options;
  ULONG objectFlags = 0;       // OBJ_CASE_INSENSITIVE for a whole path
  void* descriptor = nullptr;  // a new entry's security; null: it inherits its directory's
};
struct NtOpened {
  ScopedHandle handle;
  DWORD error = 0;
};
NtOpened ntCreate(HANDLE root, const std::wstring& name, const NtCreate& how) {
  UNICODE_STRING objectName;
  objectName.Buffer = const_cast<wchar_t*>(name.data());
  objectName.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  objectName.MaximumLength = objectName.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &objectName, how.objectFlags, root, how.descriptor);
  IO_STATUS_BLOCK status;
  HANDLE handle = nullptr;
  NTSTATUS result = ::NtCreateFile(
      &handle, how.access | SYNCHRONIZE, &attributes, &status, nullptr, FILE_ATTRIBUTE_NORMAL,
      how.share, how.disposition,
      how.options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  NtOpened opened;
  if (result < 0) {
    opened.error = ::RtlNtStatusToDosError(result);
  } else {
    opened.handle = ScopedHandle(handle);
  }
  return opened;
}

// Opens `name`, one element, in the directory open at `dir`, never following a reparse point at
// it: the entry of that very directory, whatever has been renamed or linked on the way to it.
// `options` adds FILE_DIRECTORY_FILE or FILE_NON_DIRECTORY_FILE where the kind must be one.
Result<ScopedHandle> openAt(HANDLE dir, const std::wstring& name, ACCESS_MASK access, ULONG options,
                            std::string_view shown) {
  if (name.empty() || name.size() > 32767) {
    return fail(windowsError("open " + std::string(shown), ERROR_INVALID_NAME));
  }
  // The name exactly as listed: no case folding asked for, so a directory whose names differ only
  // in case (per-directory case sensitivity) still gives the one that was listed.
  NtOpened opened =
      ntCreate(dir, name, {access, kShareAll, FILE_OPEN, options | FILE_OPEN_FOR_BACKUP_INTENT});
  if (opened.error) return fail(windowsError("open " + std::string(shown), opened.error));
  return std::move(opened.handle);
}

// One entry of a directory listing.
struct DirEntry {
  std::string name;  // UTF-8
  std::wstring wideName;
  DWORD attributes = 0;
  std::int64_t size = 0;
};

// The entries of the directory open at `dir`, "." and ".." left out, in ascending byte order of
// their UTF-8 names.
Result<std::vector<DirEntry>> listDirectory(HANDLE dir, std::string_view shown) {
  std::vector<DirEntry> entries;
  // Aligned for the records, each of which begins on an 8-byte boundary.
  std::vector<std::uint64_t> buffer(64 * 1024 / sizeof(std::uint64_t));
  const DWORD bufferBytes = static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t));
  for (FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;;
       kind = FileIdBothDirectoryInfo) {
    if (!::GetFileInformationByHandleEx(dir, kind, buffer.data(), bufferBytes)) {
      DWORD code = ::GetLastError();
      if (code == ERROR_NO_MORE_FILES) break;
      // A drive's root may have no entries at all.
      if (code == ERROR_FILE_NOT_FOUND && kind == FileIdBothDirectoryRestartInfo) break;
      return fail(windowsError("readdir " + std::string(shown), code));
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
    for (std::size_t offset = 0;;) {
      const auto* record = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes + offset);
      std::wstring_view name(record->FileName, record->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") {
        DirEntry entry;
        entry.wideName = name;
        entry.name = narrow(name);
        entry.attributes = record->FileAttributes;
        entry.size = record->EndOfFile.QuadPart;
        entries.push_back(std::move(entry));
      }
      if (record->NextEntryOffset == 0) break;
      offset += record->NextEntryOffset;
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

// Marks the file open at `handle` for deletion: POSIX semantics where the system has them (the
// name goes at once, even while others hold the file open, and a read-only file goes too), else
// the classic disposition, for which a read-only attribute is cleared first.
Result<void> deleteByHandle(HANDLE handle, DWORD attributes, std::string_view shown) {
  // FileDispositionInfoEx and its flags (Windows 10 1607; the read-only flag 1809), which the
  // headers only declare for a newer target than ours.
  constexpr auto kDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
  constexpr DWORD kDelete = 0x1;
  constexpr DWORD kPosixSemantics = 0x2;
  constexpr DWORD kIgnoreReadOnly = 0x10;
  struct {
    DWORD Flags;
  } extended = {kDelete | kPosixSemantics | kIgnoreReadOnly};
  if (::SetFileInformationByHandle(handle, kDispositionInfoEx, &extended, sizeof extended)) {
    return {};
  }
  DWORD code = ::GetLastError();
  // Systems and file systems without the extended disposition answer one of these; others are
  // real failures (access denied, a directory not empty), which the classic call would repeat.
  if (code != ERROR_INVALID_PARAMETER && code != ERROR_NOT_SUPPORTED &&
      code != ERROR_INVALID_FUNCTION && code != ERROR_CALL_NOT_IMPLEMENTED &&
      code != ERROR_ACCESS_DENIED) {
    return fail(windowsError("remove " + std::string(shown), code));
  }
  FILE_DISPOSITION_INFO classic;
  classic.DeleteFile = TRUE;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::SetFileInformationByHandle(handle, FileDispositionInfo, &classic, sizeof classic)) {
      return {};
    }
    code = ::GetLastError();
    if (attempt == 0 && code == ERROR_ACCESS_DENIED && (attributes & FILE_ATTRIBUTE_READONLY)) {
      FILE_BASIC_INFO basic = {};
      basic.FileAttributes = attributes & ~FILE_ATTRIBUTE_READONLY;
      if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
      if (::SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic)) continue;
    }
    break;
  }
  return fail(windowsError("remove " + std::string(shown), code));
}

// Removes what `handle` names (opened itself, with kRemoveAccess) and, for a directory that is
// no link, everything below it, each child opened through its parent's handle. Keeps going after
// a failure and returns the first one. A vanished entry is not a failure.
Result<void> removeOpened(HANDLE handle, const std::string& shown) {
  auto info = handleInfo(handle, shown);
  if (!info) return fail(info.error());
  Result<void> first;
  if ((info->attributes & FILE_ATTRIBUTE_DIRECTORY) &&
      !isLink(info->attributes, info->reparseTag)) {
    auto entries = listDirectory(handle, shown);
    if (!entries) {
      first = fail(entries.error());
    } else {
      for (const DirEntry& entry : *entries) {
        std::string childShown = paths::join(shown, entry.name);
        // A file is not opened for reading, which a process holding it open might not share.
        ACCESS_MASK access = (entry.attributes & FILE_ATTRIBUTE_DIRECTORY)
                                 ? kRemoveAccess
                                 : kRemoveAccess & ~FILE_LIST_DIRECTORY;
        auto child = openAt(handle, entry.wideName, access, 0, childShown);
        Result<void> removed;
        if (!child) {
          if (!child.error().notFound()) removed = fail(child.error());
        } else {
          removed = removeOpened(child->get(), childShown);
        }
        if (!removed && first) first = removed;
      }
    }
  }
  auto deleted = deleteByHandle(handle, info->attributes, shown);
  if (!first) return first;
  return deleted;
}

}  // namespace

class WalkDirectory {
 public:
  WalkDirectory(HANDLE handle, std::string shown) : handle(handle), shown(std::move(shown)) {}
  HANDLE handle;
  std::string shown;
};

namespace {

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

// The directory entry `child` of the directory open at `parent`, opened to be listed: a
// directory that is no link, checked on the handle itself (it may have changed since the listing).
// Fails, or gives an invalid handle with the entry's info when it is not such a directory now.
Result<ScopedHandle> openDirectoryAt(HANDLE parent, const DirEntry& child, std::string_view shown,
                                     FileInfo& info) {
  auto handle = openAt(parent, child.wideName, kListAccess, 0, shown);
  if (!handle) return fail(handle.error());
  auto now = handleInfo(handle->get(), shown);
  if (!now) return fail(now.error());
  info = infoFromAttributes(now->attributes, now->reparseTag, now->size);
  if (info.type != FileType::Directory) return ScopedHandle();
  return handle;
}

// Walks the directory open at `dir` (already reported by the caller), then its subtree.
void walkDirectory(HANDLE dir, const std::vector<DirEntry>& entries, const std::string& path,
                   int depth, const std::function<void(const WalkEntry&)>& visit) {
  const WalkDirectory self(dir, path);
  for (const DirEntry& child : entries) {
    WalkEntry entry;
    entry.path = paths::join(path, child.name);
    entry.name = child.name;
    entry.depth = depth;
    entry.directory = &self;
    // The listing tells files apart; anything with a reparse point or a directory is opened, so
    // its kind is read from the entry itself.
    if ((child.attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0) {
      entry.info = infoFromAttributes(child.attributes, 0, child.size);
      visit(entry);
      continue;
    }
    auto sub = openDirectoryAt(dir, child, entry.path, entry.info);
    if (!sub) {
      entry.error = sub.error();
      visit(entry);
      continue;
    }
    if (!sub->valid()) {
      visit(entry);
      continue;
    }
    // A directory is listed before it is reported, so one that can't be listed is reported
    // once, with its error, and not entered.
    auto grandchildren = listDirectory(sub->get(), entry.path);
    if (!grandchildren) {
      entry.error = grandchildren.error();
      visit(entry);
      continue;
    }
    visit(entry);
    walkDirectory(sub->get(), *grandchildren, entry.path, depth + 1, visit);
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

struct ReadableFileAccess {
  static ReadableFile make(ScopedHandle handle, std::string path, std::int64_t size) {
    ReadableFile file;
    file.native_ = nativeHandle(std::move(handle));
    file.path_ = std::move(path);
    file.size_ = size;
    return file;
  }
  static HANDLE handle(const ReadableFile& file) { return handleOf(file.native_); }
};

namespace {

// Takes `file` (opened without following a reparse point) as a regular file for reading: a link
// or any other reparse point, a directory and anything not on disk are refused.
Result<ReadableFile> regularFile(ScopedHandle file, std::string shown) {
  auto info = handleInfo(file.get(), shown);
  if (!info) return fail(info.error());
  if ((info->attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
      ::GetFileType(file.get()) != FILE_TYPE_DISK) {
    return fail("read " + shown + ": not a regular file");
  }
  return ReadableFileAccess::make(std::move(file), std::move(shown), info->size);
}

}  // namespace

NativeHandle::~NativeHandle() { ScopedHandle closing(reinterpret_cast<HANDLE>(value_)); }

Result<void> ReadableFile::readBlocks(std::size_t blockSize,
                                      const std::function<bool(std::string_view)>& consume) {
  HANDLE file = ReadableFileAccess::handle(*this);
  if (file == INVALID_HANDLE_VALUE) return fail("read " + path_ + ": file not open");
  std::string block(blockSize, '\0');
  for (;;) {
    std::size_t filled = 0;
    while (filled < blockSize) {
      DWORD want = static_cast<DWORD>(std::min<std::size_t>(blockSize - filled, 1u << 30));
      DWORD got = 0;
      if (!::ReadFile(file, block.data() + filled, want, &got, nullptr)) {
        DWORD code = ::GetLastError();
        if (code == ERROR_HANDLE_EOF) break;
        return fail(windowsError("read " + path_, code));
      }
      if (got == 0) break;
      filled += got;
    }
    if (filled > 0 && !consume(std::string_view(block.data(), filled))) return {};
    if (filled < blockSize) return {};
  }
}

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

Result<void> readFileBlocks(std::string_view path, std::size_t blockSize,
                            const std::function<bool(std::string_view)>& consume) {
  auto file = openReadableFile(path);
  if (!file) return fail(file.error());
  return file->readBlocks(blockSize, consume);
}

Result<ReadableFile> openWalkedFile(const WalkEntry& entry) {
  if (entry.directory == nullptr) return openReadableFile(entry.path);
  auto file = openAt(entry.directory->handle, widen(entry.name),
                     FILE_READ_DATA | FILE_READ_ATTRIBUTES, FILE_NON_DIRECTORY_FILE, entry.path);
  if (!file) return fail(file.error());
  return regularFile(std::move(*file), entry.path);
}

Result<void> writeFile(std::string_view path, std::string_view bytes) {
  std::string shown(path);
  auto wide = extendedPath(path);
  if (!wide) return fail(wide.error());
  // Opened and then cut to nothing rather than CREATE_ALWAYS, which fails with access denied on
  // an existing hidden or system file (an existing file keeps its attributes this way).
  ScopedHandle file(::CreateFileW(wide->c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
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

namespace {

// Frees what LocalAlloc gave (security descriptors and SID texts from the conversion functions).
struct LocalMemory {
  LocalMemory() = default;
  LocalMemory(LocalMemory&& other) noexcept : p(std::exchange(other.p, nullptr)) {}
  LocalMemory& operator=(LocalMemory&&) = delete;
  LocalMemory(const LocalMemory&) = delete;
  ~LocalMemory() {
    if (p != nullptr) ::LocalFree(p);
  }
  void* p = nullptr;
};

std::string sidText(PSID sid) {
  LocalMemory text;
  if (sid == nullptr || !::ConvertSidToStringSidW(sid, reinterpret_cast<LPWSTR*>(&text.p))) {
    return {};
  }
  return narrow(static_cast<const wchar_t*>(text.p));
}

// The account the agent runs as, in the S-1-... form.
Result<std::string> processUserSid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return fail(windowsError("token", ::GetLastError()));
  }
  ScopedHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<std::uint64_t> buffer(size / sizeof(std::uint64_t) + 1);
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(),
                             static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t)), &size)) {
    return fail(windowsError("token", ::GetLastError()));
  }
  std::string sid = sidText(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid);
  if (sid.empty()) return fail(windowsError("token", ::GetLastError()));
  return sid;
}

// The private DACL's security descriptor, made from its SDDL text.
Result<LocalMemory> privateDescriptor(const std::string& userSid, std::string_view shown) {
  LocalMemory descriptor;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
          widen(privateDirectorySddl(userSid)).c_str(), SDDL_REVISION_1,
          reinterpret_cast<PSECURITY_DESCRIPTOR*>(&descriptor.p), nullptr)) {
    return fail(windowsError("security " + std::string(shown), ::GetLastError()));
  }
  return descriptor;
}

// The owner and DACL of the directory open at `handle`, as data.
Result<DirectoryAccess> readAccess(HANDLE handle, std::string_view shown) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  LocalMemory descriptor;
  DWORD code = ::GetSecurityInfo(
      handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
      nullptr, &dacl, nullptr, reinterpret_cast<PSECURITY_DESCRIPTOR*>(&descriptor.p));
  if (code != ERROR_SUCCESS) return fail(windowsError("security " + std::string(shown), code));
  DirectoryAccess access;
  access.owner = sidText(owner);
  access.hasDacl = dacl != nullptr;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (::GetSecurityDescriptorControl(descriptor.p, &control, &revision)) {
    access.protectedDacl = (control & SE_DACL_PROTECTED) != 0;
  }
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    AccessEntry entry;
    entry.allow = header->AceType == ACCESS_ALLOWED_ACE_TYPE;
    entry.inheritOnly = (header->AceFlags & INHERIT_ONLY_ACE) != 0;
    if (entry.allow) {
      const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
      entry.mask = allowed->Mask;
      entry.sid = sidText(const_cast<DWORD*>(&allowed->SidStart));
    } else if (header->AceType != ACCESS_DENIED_ACE_TYPE) {
      // An allowing kind this code does not read (object or callback entries): count it as
      // letting someone in, so the directory gets the private DACL.
      entry.allow = (header->AceType == ACCESS_ALLOWED_OBJECT_ACE_TYPE ||
                     header->AceType == ACCESS_ALLOWED_CALLBACK_ACE_TYPE ||
                     header->AceType == ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE);
      entry.mask = entry.allow ? 1 : 0;
    }
    access.entries.push_back(std::move(entry));
  }
  return access;
}

}  // namespace

struct HeldDirectoryAccess {
  static HeldDirectory make(ScopedHandle handle, std::string path, bool repaired) {
    HeldDirectory dir;
    dir.native_ = nativeHandle(std::move(handle));
    dir.path_ = std::move(path);
    dir.repaired_ = repaired;
    return dir;
  }
  static HANDLE handle(const HeldDirectory& dir) { return handleOf(dir.native_); }
};

namespace {

// Access for a held directory: list it, open entries relative to it, read its security (and,
// where we may, repair it).
constexpr ACCESS_MASK kHoldAccess =
    FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;

// Opens a directory path itself (never through a reparse point) to be held: others may read and
// write in it, but no one may delete or rename it while the handle is open, since it does not
// share delete access.
ScopedHandle openToHold(const std::wstring& path, ACCESS_MASK access) {
  return ScopedHandle(::CreateFileW(
      path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

// Makes the directory at `wide` (the \\?\ form) with `descriptor` and opens it in the same call,
// so the handle is the directory made: nothing put in its place between two calls is taken for
// it. Fails with the system's code; ERROR_ALREADY_EXISTS when something has that name.
NtOpened makeAndOpen(const std::wstring& wide, void* descriptor, ACCESS_MASK access) {
  std::wstring nt = LR"(\??\)" + wide.substr(4);
  if (nt.size() > 32767) return NtOpened{ScopedHandle(), ERROR_FILENAME_EXCED_RANGE};
  // Shared as openToHold shares: no one may delete or rename it while it is held.
  return ntCreate(
      nullptr, nt,
      {access, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_CREATE,
       FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT, OBJ_CASE_INSENSITIVE, descriptor});
}

// Whether the volume of the open `handle` keeps access rights, and its file system's name. When
// that cannot be told the volume counts as keeping them: its owner and DACL are judged as usual.
struct VolumeFacts {
  bool persistentAcls = true;
  std::string fileSystem;
};
VolumeFacts volumeOf(HANDLE handle) {
  VolumeFacts facts;
  DWORD flags = 0;
  wchar_t name[MAX_PATH + 1] = {};
  if (::GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, &flags, name,
                                      MAX_PATH + 1)) {
    facts.persistentAcls = (flags & FILE_PERSISTENT_ACLS) != 0;
    facts.fileSystem = narrow(name);
  }
  return facts;
}

// A pre-installation or recovery environment, where every process runs as SYSTEM: the system's
// documented mark of one is the MiniNT key.
bool inPreinstallationEnvironment() {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\MiniNT", 0,
                      KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return false;
  }
  ::RegCloseKey(key);
  return true;
}

}  // namespace

Result<HeldDirectory> holdPrivateDirectory(std::string_view path) {
  std::string shown(path);
  auto absolute = absolutePath(path);
  if (!absolute) return fail(absolute.error());
  auto wide = extendedPath(*absolute);
  if (!wide) return fail(wide.error());
  auto userSid = processUserSid();
  if (!userSid) return fail(userSid.error());
  auto descriptor = privateDescriptor(*userSid, shown);
  if (!descriptor) return fail(descriptor.error());

  std::size_t volume = paths::volumeNameLength(*absolute);
  std::size_t cut = absolute->find_last_of("\\/");
  if (cut != std::string::npos && cut > volume) {
    (void)makeDirectories(absolute->substr(0, cut));  // a failure shows below
  }
  // Made and opened in one call, or else the one that is there opened itself, never through a
  // reparse point; held from now on.
  NtOpened made = makeAndOpen(*wide, descriptor->p, kHoldAccess | WRITE_DAC);
  const bool created = made.handle.valid();
  ScopedHandle dir = std::move(made.handle);
  if (!created) {
    if (made.error != ERROR_ALREADY_EXISTS) {
      // Could not be created: nothing there to trust, nor to hold.
      return HeldDirectoryAccess::make(ScopedHandle(), shown, false);
    }
    dir = openToHold(*wide, kHoldAccess | WRITE_DAC);
    if (!dir.valid()) dir = openToHold(*wide, kHoldAccess);
    if (!dir.valid()) return fail(windowsError("open " + shown, ::GetLastError()));
  }
  auto info = handleInfo(dir.get(), shown);
  if (!info) return fail(info.error());
  if (info->attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return fail(shown + " is a link, not a directory");
  }
  if ((info->attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return fail(shown + " is not a directory");
  }
  // What was opened is judged even when it was made just now.
  HeldDirectoryFacts facts;
  VolumeFacts volumeFacts = volumeOf(dir.get());
  facts.persistentAcls = volumeFacts.persistentAcls;
  if (facts.persistentAcls) {
    auto access = readAccess(dir.get(), shown);
    if (!access) return fail(access.error());
    facts.access = std::move(*access);
  } else {
    facts.onlySystem = *userSid == kSystemSid && inPreinstallationEnvironment();
  }
  switch (judgeHeldDirectory(facts, *userSid)) {
    case PrivateDirectoryVerdict::Keep:
      return HeldDirectoryAccess::make(std::move(dir), shown, false);
    case PrivateDirectoryVerdict::Refuse:
      return fail(shown + " is owned by another user (" + facts.access.owner + ")");
    case PrivateDirectoryVerdict::NoAccessRights:
      return fail(shown + " is on a file system that keeps no access rights (" +
                  volumeFacts.fileSystem + ")");
    case PrivateDirectoryVerdict::Repair:
      break;
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(descriptor->p, &present, &dacl, &defaulted)) {
    return fail(windowsError("security " + shown, ::GetLastError()));
  }
  DWORD code = ::SetSecurityInfo(dir.get(), SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                 nullptr, nullptr, dacl, nullptr);
  if (code != ERROR_SUCCESS) return fail(windowsError("security " + shown, code));
  // One made just now held nothing before: nobody else can have put anything in it.
  return HeldDirectoryAccess::make(std::move(dir), shown, !created);
}

Result<void> ensurePrivateDirectory(std::string_view path) {
  auto held = holdPrivateDirectory(path);
  if (!held) return fail(held.error());
  return {};
}

Result<HeldDirectory> holdDirectory(std::string_view path) {
  std::string shown(path);
  auto wide = extendedPath(path);
  if (!wide) return fail(wide.error());
  ScopedHandle dir = openToHold(*wide, kHoldAccess);
  if (!dir.valid()) return fail(windowsError("open " + shown, ::GetLastError()));
  return HeldDirectoryAccess::make(std::move(dir), shown, false);
}

Result<void> createDirectoryIn(const HeldDirectory& dir, std::string_view name) {
  if (!dir.held()) return createDirectories(paths::join(dir.path(), name));
  std::string shown = paths::join(dir.path(), name);
  std::wstring wideName = widen(name);
  if (wideName.empty() || wideName.size() > 32767) {
    return fail(windowsError("mkdir " + shown, ERROR_INVALID_NAME));
  }
  // No security descriptor: the new directory inherits the held directory's access.
  NtOpened opened = ntCreate(HeldDirectoryAccess::handle(dir), wideName,
                             {FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN_IF, FILE_DIRECTORY_FILE});
  if (opened.error) return fail(windowsError("mkdir " + shown, opened.error));
  ScopedHandle made = std::move(opened.handle);
  // FILE_OPEN_IF with FILE_DIRECTORY_FILE also opens an existing directory, which is fine, but
  // also a reparse point that is one: that is no directory of ours.
  auto info = handleInfo(made.get(), shown);
  if (!info) return fail(info.error());
  if (info->attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return fail(windowsError("mkdir " + shown, ERROR_ALREADY_EXISTS));
  }
  return {};
}

Result<void> removeAllIn(const HeldDirectory& dir, std::string_view name) {
  if (!dir.held()) return removeAll(paths::join(dir.path(), name));
  std::string shown = paths::join(dir.path(), name);
  auto entry = openAt(HeldDirectoryAccess::handle(dir), widen(name), kRemoveAccess, 0, shown);
  if (!entry) {
    if (entry.error().notFound()) return {};
    return fail(entry.error());
  }
  return removeOpened(entry->get(), shown);
}

Result<HeldDirectory> holdAgain(const HeldDirectory& dir) {
  if (!dir.held()) return fail(dir.path() + ": no directory is held");
  HANDLE again = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), HeldDirectoryAccess::handle(dir),
                         ::GetCurrentProcess(), &again, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return fail(windowsError("duplicate " + dir.path(), ::GetLastError()));
  }
  return HeldDirectoryAccess::make(ScopedHandle(again), dir.path(), dir.repaired());
}

Result<NativeHandle> openAppendIn(const HeldDirectory& dir, std::string_view name, bool truncate) {
  std::string shown = paths::join(dir.path(), name);
  std::wstring wideName = widen(name);
  if (wideName.empty() || wideName.size() > 32767) {
    return fail(windowsError("open " + shown, ERROR_INVALID_NAME));
  }
  // No security descriptor: a new file inherits the held directory's access. Opened, never
  // overwritten, before it is looked at: emptying happens only once it is known to be our own
  // file. Write access is asked for too, for emptying; every write goes to the end.
  NtOpened opened =
      ntCreate(HeldDirectoryAccess::handle(dir), wideName,
               {FILE_APPEND_DATA | FILE_WRITE_DATA | FILE_READ_ATTRIBUTES,
                FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_OPEN_IF, FILE_NON_DIRECTORY_FILE});
  if (opened.error) return fail(windowsError("open " + shown, opened.error));
  ScopedHandle file = std::move(opened.handle);
  auto info = handleInfo(file.get(), shown);
  if (!info) return fail(info.error());
  if (info->attributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return fail(shown + " is a link, not a file");
  if (infoFromAttributes(info->attributes, 0, 0).type != FileType::Regular) {
    return fail(shown + " is not a regular file");
  }
  FILE_STANDARD_INFO standard;
  if (!::GetFileInformationByHandleEx(file.get(), FileStandardInfo, &standard, sizeof standard)) {
    return fail(windowsError("lstat " + shown, ::GetLastError()));
  }
  if (standard.NumberOfLinks > 1) return fail(shown + " has other names");
  if (truncate) {
    FILE_END_OF_FILE_INFO end{};
    if (!::SetFileInformationByHandle(file.get(), FileEndOfFileInfo, &end, sizeof end)) {
      return fail(windowsError("truncate " + shown, ::GetLastError()));
    }
  }
  LARGE_INTEGER zero{};
  if (!::SetFilePointerEx(file.get(), zero, nullptr, FILE_END)) {
    return fail(windowsError("seek " + shown, ::GetLastError()));
  }
  return nativeHandle(std::move(file));
}

Result<void> renameIn(const HeldDirectory& dir, std::string_view from, std::string_view to) {
  std::string shown = paths::join(dir.path(), from);
  HANDLE root = HeldDirectoryAccess::handle(dir);
  auto entry = openAt(root, widen(from), DELETE | FILE_READ_ATTRIBUTES, 0, shown);
  if (!entry) return fail(entry.error());
  // The new name relative to the held directory's handle (not a path that is resolved again):
  // the entry stays in the directory that was checked, whatever its path now leads to.
  std::wstring target = widen(to);
  std::vector<std::uint64_t> buffer(
      (sizeof(FILE_RENAME_INFORMATION) + target.size() * sizeof(wchar_t)) / sizeof(std::uint64_t) +
      1);
  auto* rename = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
  rename->ReplaceIfExists = TRUE;
  rename->RootDirectory = root;
  rename->FileNameLength = static_cast<ULONG>(target.size() * sizeof(wchar_t));
  std::copy(target.begin(), target.end(), rename->FileName);
  IO_STATUS_BLOCK status;
  NTSTATUS result = ::NtSetInformationFile(
      entry->get(), &status, rename, static_cast<ULONG>(buffer.size() * sizeof(std::uint64_t)),
      FileRenameInformation);
  if (result < 0) return fail(windowsError("rename " + shown, ::RtlNtStatusToDosError(result)));
  return {};
}

Result<bool> ownedByAgentSide(const ReadableFile& file) {
  PSID owner = nullptr;
  LocalMemory descriptor;
  DWORD code = ::GetSecurityInfo(ReadableFileAccess::handle(file), SE_FILE_OBJECT,
                                 OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                                 reinterpret_cast<PSECURITY_DESCRIPTOR*>(&descriptor.p));
  if (code != ERROR_SUCCESS) return fail(windowsError("security " + file.path(), code));
  std::string sid = sidText(owner);
  if (sid == kSystemSid || sid == kAdministratorsSid) return true;
  auto user = processUserSid();
  if (!user) return fail(user.error());
  return sid == *user;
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

Result<void> removeAll(std::string_view path) {
  if (path.empty()) return {};
  std::string shown(path);
  auto wide = extendedPath(path);
  if (!wide) return fail(wide.error());
  ScopedHandle root = openPathItself(*wide, kRemoveAccess);
  if (!root.valid()) {
    DWORD code = ::GetLastError();
    if (isMissing(code)) return {};
    return fail(windowsError("remove " + shown, code));
  }
  return removeOpened(root.get(), shown);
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
  ScopedHandle file = openPathItself(*wide, kLookAccess);
  if (!file.valid()) return fail(windowsError("lstat " + shown, ::GetLastError()));
  auto info = handleInfo(file.get(), shown);
  if (!info) return fail(info.error());
  return infoFromAttributes(info->attributes, info->reparseTag, info->size);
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
  ScopedHandle dir = openPathItself(*wide, kListAccess);
  if (!dir.valid() && ::GetLastError() == ERROR_ACCESS_DENIED) {
    dir = openPathItself(*wide, kLookAccess);  // enough to say what it is
  }
  if (!dir.valid()) {
    entry.error = windowsError("lstat " + entry.path, ::GetLastError());
    visit(entry);
    return;
  }
  auto self = handleInfo(dir.get(), entry.path);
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
  auto entries = listDirectory(dir.get(), entry.path);
  if (!entries) {
    entry.error = entries.error();
    visit(entry);
    return;
  }
  visit(entry);
  walkDirectory(dir.get(), *entries, entry.path, 1, visit);
}

}  // namespace ostrel::platform
