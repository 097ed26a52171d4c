// What each system's file backend gives the portable file-tree code (platform/file_tree.cpp) and
// the portable reading of files (platform/fs.cpp): opening relative to a directory, listing,
// what an open entry is, which volume it is on, deleting what was opened, and reading. The rules
// built from them (the walk, the removal, where a tree's file system ends, what counts as
// gone) are written once on top. For platform/ alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/fs.h"

namespace ostrel::platform {

// The insides of the portable owners, for the backends and the portable code alike.
struct ReadableFileAccess {
  static ReadableFile make(NativeHandle native, std::string path, std::int64_t size) {
    ReadableFile file;
    file.native_ = std::move(native);
    file.path_ = std::move(path);
    file.size_ = size;
    return file;
  }
  static const NativeHandle& native(const ReadableFile& file) { return file.native_; }
};

struct HeldDirectoryAccess {
  static HeldDirectory make(NativeHandle native, std::string path, bool repaired) {
    HeldDirectory dir;
    dir.native_ = std::move(native);
    dir.path_ = std::move(path);
    dir.repaired_ = repaired;
    return dir;
  }
  static const NativeHandle& native(const HeldDirectory& dir) { return dir.native_; }
};

namespace fs_backend {

// A name as the system spells it: UTF-16 on Windows, the bytes themselves on POSIX.
#ifdef _WIN32
using NativeName = std::wstring;
#else
using NativeName = std::string;
#endif

// One element's name (UTF-8) as the system spells it.
[[nodiscard]] NativeName nativeName(std::string_view name);

// How errors show a path given by a caller (POSIX: its native form; Windows: as given), and an
// entry of a directory shown as `dirShown` (POSIX: joined with "/"; Windows: by the path rules).
[[nodiscard]] std::string shownPath(std::string_view path);
[[nodiscard]] std::string shownEntry(const std::string& dirShown, std::string_view name);

// What an entry is looked at for: a walk reads it and lists it; a removal deletes it, and an entry
// already gone is no failure to it.
enum class Use { Walk, Remove };

// One entry of a directory listing.
struct Listed {
  std::string name;       // UTF-8, as walk entries and errors show it
  NativeName nativeName;  // exactly as listed, to open it by
  // What the listing alone tells, where that is all there is to know (Windows: a file that is no
  // reparse point); empty when the entry itself must be looked at.
  std::optional<FileInfo> info;
  // False only when the listing says it is no directory (a name not listed may be one).
  bool mayBeDirectory = true;
};

// The entries of the directory open at `dir`, "." and ".." left out, in ascending byte order of
// their UTF-8 names.
[[nodiscard]] Result<std::vector<Listed>> list(const NativeHandle& dir, const std::string& shown);

// An entry looked at itself, never through a link at its name.
struct Looked {
  bool gone = false;  // nothing is there (Use::Remove only: a walk reports that as an error)
  FileInfo info;      // what it is; a link is a link
  // The entry held open, where the backend opened it to look at it (Windows: always; POSIX: a
  // directory once openDirectory has opened it).
  NativeHandle handle;
  std::uint32_t attributes = 0;  // the system's own account of it, for deleting it (Windows)
};

// Looks at the entry `entry` of the directory open at `dir`, or at the path `path` itself.
[[nodiscard]] Result<Looked> lookIn(const NativeHandle& dir, const Listed& entry,
                                    const std::string& shown, Use use);
[[nodiscard]] Result<Looked> lookAtPath(std::string_view path, const std::string& shown, Use use);

// Makes `looked` (a directory) hold that directory open to be listed and to have entries opened
// relative to it, never through a link; sets `gone` when it vanished since (Use::Remove).
[[nodiscard]] Result<void> openDirectoryIn(const NativeHandle& dir, const Listed& entry,
                                           Looked& looked, const std::string& shown, Use use);
[[nodiscard]] Result<void> openDirectoryAtPath(std::string_view path, Looked& looked,
                                               const std::string& shown, Use use);

// The file system (volume) of an open directory. Entries opened relative to a directory without
// following a link can be on another one only where one is mounted (POSIX); on Windows a volume
// mounted in a folder is behind a mount point, a link, so every entry reached counts as the same.
using VolumeId = std::uint64_t;
[[nodiscard]] Result<VolumeId> volumeOf(const NativeHandle& dir, const std::string& shown);

// Deletes the entry that was looked at (a directory must be empty by now): the entry `entry` of
// `dir`, or the path. A vanished entry is no failure. Closes what `looked` holds.
[[nodiscard]] Result<void> deleteIn(const NativeHandle& dir, const Listed& entry, Looked& looked,
                                    const std::string& shown);
[[nodiscard]] Result<void> deletePath(std::string_view path, Looked& looked,
                                      const std::string& shown);

// Opens the entry `name` of the directory open at `dir` as openReadableFile opens a path: no link
// followed, nothing but a regular file, never blocking.
[[nodiscard]] Result<ReadableFile> openRegularIn(const NativeHandle& dir, const NativeName& name,
                                                 const std::string& shown);

// Reads at most `size` bytes (and at least one unless at the end) from where the open file
// stands; 0 at its end. Errors read "read <shown>: ...".
[[nodiscard]] Result<std::size_t> readSome(const NativeHandle& file, char* buffer, std::size_t size,
                                           const std::string& shown);

}  // namespace fs_backend
}  // namespace ostrel::platform
