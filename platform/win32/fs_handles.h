// What the Windows file code shares (platform/win32/fs*.cpp, held_directory.cpp,
// private_directory.cpp): the access and sharing it asks for, the one NtCreateFile set-up, opening
// relative to a directory or a path itself without following a reparse point, and what an open
// handle says about its file.
#pragma once

#include <windows.h>
#include <winternl.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/fs.h"
#include "platform/win32/windows_support.h"

namespace ostrel::platform {

// Access for what a walk or a removal does with an entry: look at it, list it if it is a
// directory, and (for removal) clear its read-only attribute and delete it.
constexpr ACCESS_MASK kLookAccess = FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr ACCESS_MASK kListAccess = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr ACCESS_MASK kRemoveAccess =
    DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;
// Access for a held directory: list it, open entries relative to it, read its security (and,
// where we may, repair it).
constexpr ACCESS_MASK kHoldAccess =
    FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;

// Sharing: others may do anything meanwhile; others may read and write but not delete or rename
// it (a held directory, whose name must keep leading to it); others may only read and delete (a
// log file being appended to); others may only read (a file being written whole).
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kShareKeepName = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD kShareReadDelete = FILE_SHARE_READ | FILE_SHARE_DELETE;
constexpr DWORD kShareRead = FILE_SHARE_READ;

// The codes of a missing file or directory on its path.
[[nodiscard]] bool isMissing(DWORD code);

// A reparse point that stands for another name (a symbolic link, a junction, a mount point).
[[nodiscard]] bool isLink(DWORD attributes, DWORD reparseTag);

[[nodiscard]] FileInfo infoFromAttributes(DWORD attributes, DWORD reparseTag, std::int64_t size);

// What an open handle says about the file it names, itself (it was opened without following a
// reparse point). Errors read "lstat <shown>: ...".
struct HandleInfo {
  DWORD attributes = 0;
  DWORD reparseTag = 0;
  std::int64_t size = 0;
};
[[nodiscard]] Result<HandleInfo> handleInfo(HANDLE handle, std::string_view shown);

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
[[nodiscard]] NtOpened ntCreate(HANDLE root, const std::wstring& name, const NtCreate& how);

// Opens `name`, one element, in the directory open at `dir`, never following a reparse point at
// it: the entry of that very directory, whatever has been renamed or linked on the way to it.
// `options` adds FILE_DIRECTORY_FILE or FILE_NON_DIRECTORY_FILE where the kind must be one.
// Errors read "open <shown>: ...".
[[nodiscard]] Result<ScopedHandle> openAt(HANDLE dir, const std::wstring& name, ACCESS_MASK access,
                                          ULONG options, std::string_view shown);

// Opens a path (the \\?\ form) itself: a link or junction at its end is opened, not what it
// points to. An invalid handle on failure, with the code from GetLastError.
[[nodiscard]] ScopedHandle openPathItself(const std::wstring& path, ACCESS_MASK access);

// Opens a directory path (the \\?\ form) itself, never through a reparse point, to be held: others
// may read and write in it, but no one may delete or rename it while the handle is open. An
// invalid handle on failure, with the code from GetLastError.
[[nodiscard]] ScopedHandle openToHold(const std::wstring& path, ACCESS_MASK access);

// Takes `file` (opened without following a reparse point) as a regular file for reading: a link
// or any other reparse point, a directory and anything not on disk are refused with
// "read <shown>: not a regular file".
[[nodiscard]] Result<ReadableFile> regularFile(ScopedHandle file, std::string shown);

// Creates the directory at `absolute` and every missing ancestor; an existing directory is fine.
[[nodiscard]] Result<void> makeDirectories(const std::string& absolute);

// The directory a HeldDirectory holds (INVALID_HANDLE_VALUE when it holds none).
[[nodiscard]] HANDLE heldHandle(const HeldDirectory& dir);

}  // namespace ostrel::platform
