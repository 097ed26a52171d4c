// Opening files by handle on Windows, for the whole file backend (platform/win32/fs_handles.h).
#include "platform/win32/fs_handles.h"

#include <string>
#include <string_view>
#include <utility>

#include "base/paths.h"
#include "platform/fs_backend.h"

namespace ostrel::platform {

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

ScopedHandle openPathItself(const std::wstring& path, ACCESS_MASK access) {
  return ScopedHandle(::CreateFileW(path.c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                    nullptr));
}

ScopedHandle openToHold(const std::wstring& path, ACCESS_MASK access) {
  return ScopedHandle(::CreateFileW(path.c_str(), access, kShareKeepName, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                    nullptr));
}

Result<ReadableFile> regularFile(ScopedHandle file, std::string shown) {
  auto info = handleInfo(file.get(), shown);
  if (!info) return fail(info.error());
  if ((info->attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
      ::GetFileType(file.get()) != FILE_TYPE_DISK) {
    return fail("read " + shown + ": not a regular file");
  }
  return ReadableFileAccess::make(nativeHandle(std::move(file)), std::move(shown), info->size);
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

HANDLE heldHandle(const HeldDirectory& dir) { return handleOf(HeldDirectoryAccess::native(dir)); }

}  // namespace ostrel::platform
