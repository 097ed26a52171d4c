// The held directory on Windows: a directory opened without sharing delete access, so that its
// name keeps leading to it, and the entries made, opened and renamed relative to its handle.
#include <winternl.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/paths.h"
#include "platform/fs.h"
#include "platform/fs_backend.h"
#include "platform/fs_test_support.h"
#include "platform/win32/fs_handles.h"
#include "platform/win32/windows_support.h"

namespace ostrel::platform {

Result<HeldDirectory> holdDirectory(std::string_view path) {
  std::string shown(path);
  auto wide = extendedPath(path);
  if (!wide) return fail(wide.error());
  ScopedHandle dir = openToHold(*wide, kHoldAccess);
  if (!dir.valid()) return fail(windowsError("open " + shown, ::GetLastError()));
  return HeldDirectoryAccess::make(nativeHandle(std::move(dir)), shown, false);
}

Result<void> createDirectoryIn(const HeldDirectory& dir, std::string_view name) {
  if (!dir.held()) return createDirectories(paths::join(dir.path(), name));
  std::string shown = paths::join(dir.path(), name);
  std::wstring wideName = widen(name);
  if (wideName.empty() || wideName.size() > 32767) {
    return fail(windowsError("mkdir " + shown, ERROR_INVALID_NAME));
  }
  // No security descriptor: the new directory inherits the held directory's access.
  NtOpened opened = ntCreate(heldHandle(dir), wideName,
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

Result<HeldDirectory> holdAgain(const HeldDirectory& dir) {
  if (!dir.held()) return fail(dir.path() + ": no directory is held");
  HANDLE again = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), heldHandle(dir), ::GetCurrentProcess(), &again, 0,
                         FALSE, DUPLICATE_SAME_ACCESS)) {
    return fail(windowsError("duplicate " + dir.path(), ::GetLastError()));
  }
  return HeldDirectoryAccess::make(nativeHandle(ScopedHandle(again)), dir.path(), dir.repaired());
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
  NtOpened opened = ntCreate(heldHandle(dir), wideName,
                             {FILE_APPEND_DATA | FILE_WRITE_DATA | FILE_READ_ATTRIBUTES,
                              kShareReadDelete, FILE_OPEN_IF, FILE_NON_DIRECTORY_FILE});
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
  HANDLE root = heldHandle(dir);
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

}  // namespace ostrel::platform
