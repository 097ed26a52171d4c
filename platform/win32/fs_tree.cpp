// The primitives of the walk and the removal on Windows (platform/fs_backend.h). Each directory is
// opened once, listed through its handle, and its entries are opened relative to it (NtCreateFile
// with a root directory) without following a reparse point, so a junction swapped in after a
// listing is never followed; removal marks each opened entry for deletion.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/paths.h"
#include "platform/fs_backend.h"
#include "platform/win32/fs_handles.h"
#include "platform/win32/windows_support.h"

namespace ostrel::platform::fs_backend {
namespace {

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

Looked lookedAt(ScopedHandle handle, const HandleInfo& info) {
  Looked looked;
  looked.info = infoFromAttributes(info.attributes, info.reparseTag, info.size);
  looked.attributes = info.attributes;
  looked.handle = nativeHandle(std::move(handle));
  return looked;
}

Looked goneLooked() {
  Looked looked;
  looked.gone = true;
  return looked;
}

}  // namespace

NativeName nativeName(std::string_view name) { return widen(name); }

std::string shownPath(std::string_view path) { return std::string(path); }

std::string shownEntry(const std::string& dirShown, std::string_view name) {
  return paths::join(dirShown, name);
}

Result<std::vector<Listed>> list(const NativeHandle& dir, const std::string& shown) {
  std::vector<Listed> entries;
  // Aligned for the records, each of which begins on an 8-byte boundary.
  std::vector<std::uint64_t> buffer(64 * 1024 / sizeof(std::uint64_t));
  const DWORD bufferBytes = static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t));
  for (FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;;
       kind = FileIdBothDirectoryInfo) {
    if (!::GetFileInformationByHandleEx(handleOf(dir), kind, buffer.data(), bufferBytes)) {
      DWORD code = ::GetLastError();
      if (code == ERROR_NO_MORE_FILES) break;
      // A drive's root may have no entries at all.
      if (code == ERROR_FILE_NOT_FOUND && kind == FileIdBothDirectoryRestartInfo) break;
      return fail(windowsError("readdir " + shown, code));
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
    for (std::size_t offset = 0;;) {
      const auto* record = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes + offset);
      std::wstring_view name(record->FileName, record->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") {
        Listed entry;
        entry.nativeName = name;
        entry.name = narrow(name);
        const DWORD attributes = record->FileAttributes;
        // The listing tells files apart; anything with a reparse point or a directory is looked
        // at itself.
        if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0) {
          entry.info = infoFromAttributes(attributes, 0, record->EndOfFile.QuadPart);
        }
        entry.mayBeDirectory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        entries.push_back(std::move(entry));
      }
      if (record->NextEntryOffset == 0) break;
      offset += record->NextEntryOffset;
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const Listed& a, const Listed& b) { return a.name < b.name; });
  return entries;
}

Result<Looked> lookIn(const NativeHandle& dir, const Listed& entry, const std::string& shown,
                      Use use) {
  // A walk opens what it may list; a removal what it may delete, and a file not for reading,
  // which a process holding it open might not share.
  ACCESS_MASK access = kListAccess;
  if (use == Use::Remove) {
    access = entry.mayBeDirectory ? kRemoveAccess : kRemoveAccess & ~FILE_LIST_DIRECTORY;
  }
  auto handle = openAt(handleOf(dir), entry.nativeName, access, 0, shown);
  if (!handle) {
    if (use == Use::Remove && handle.error().notFound()) return goneLooked();
    return fail(handle.error());
  }
  auto info = handleInfo(handle->get(), shown);
  if (!info) return fail(info.error());
  Looked looked = lookedAt(std::move(*handle), *info);
  // A walk keeps open only a directory it goes on to list.
  if (use == Use::Walk && looked.info.type != FileType::Directory) looked.handle = NativeHandle();
  return looked;
}

Result<Looked> lookAtPath(std::string_view path, const std::string& shown, Use use) {
  auto wide = extendedPath(path);
  if (!wide) return fail(wide.error());
  ScopedHandle handle;
  if (use == Use::Walk) {
    handle = openPathItself(*wide, kListAccess);
    if (!handle.valid() && ::GetLastError() == ERROR_ACCESS_DENIED) {
      handle = openPathItself(*wide, kLookAccess);  // enough to say what it is
    }
    if (!handle.valid()) return fail(windowsError("lstat " + shown, ::GetLastError()));
  } else {
    handle = openPathItself(*wide, kRemoveAccess);
    if (!handle.valid()) {
      DWORD code = ::GetLastError();
      if (isMissing(code)) return goneLooked();
      return fail(windowsError("remove " + shown, code));
    }
  }
  auto info = handleInfo(handle.get(), shown);
  if (!info) return fail(info.error());
  return lookedAt(std::move(handle), *info);
}

// The directory was opened itself when it was looked at.
Result<void> openDirectoryIn(const NativeHandle&, const Listed&, Looked&, const std::string&, Use) {
  return {};
}
Result<void> openDirectoryAtPath(std::string_view, Looked&, const std::string&, Use) { return {}; }

Result<VolumeId> volumeOf(const NativeHandle&, const std::string&) { return VolumeId{0}; }

Result<void> deleteIn(const NativeHandle&, const Listed&, Looked& looked,
                      const std::string& shown) {
  Result<void> deleted = deleteByHandle(handleOf(looked.handle), looked.attributes, shown);
  looked.handle = NativeHandle();
  return deleted;
}

Result<void> deletePath(std::string_view, Looked& looked, const std::string& shown) {
  Result<void> deleted = deleteByHandle(handleOf(looked.handle), looked.attributes, shown);
  looked.handle = NativeHandle();
  return deleted;
}

Result<ReadableFile> openRegularIn(const NativeHandle& dir, const NativeName& name,
                                   const std::string& shown) {
  auto file = openAt(handleOf(dir), name, FILE_READ_DATA | FILE_READ_ATTRIBUTES,
                     FILE_NON_DIRECTORY_FILE, shown);
  if (!file) return fail(file.error());
  return regularFile(std::move(*file), shown);
}

Result<std::size_t> readSome(const NativeHandle& file, char* buffer, std::size_t size,
                             const std::string& shown) {
  DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  DWORD got = 0;
  if (!::ReadFile(handleOf(file), buffer, want, &got, nullptr)) {
    DWORD code = ::GetLastError();
    if (code == ERROR_HANDLE_EOF) return std::size_t{0};
    return fail(windowsError("read " + shown, code));
  }
  return static_cast<std::size_t>(got);
}

}  // namespace ostrel::platform::fs_backend
