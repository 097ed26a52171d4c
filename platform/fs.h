// The file system. Paths are Windows-form text (see base/paths.h); the POSIX backend maps "\" to
// "/" at the system call. Errors carry the system's text naming the path, with ErrorCode::kNotFound
// when the file or a directory on its path is missing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace ostrel::platform {

// The path as the operating system spells it (POSIX: "\" becomes "/"; Windows: unchanged).
[[nodiscard]] std::string nativePath(std::string_view path);

// Absolute form of a path against the current directory, Windows rules, cleaned.
[[nodiscard]] Result<std::string> absolutePath(std::string_view path);

[[nodiscard]] Result<std::string> readFile(std::string_view path);

// Owns one open descriptor (a HANDLE's value on Windows; -1: none), closed when it is dropped.
// Move-only; the owners below are move-only through it.
class NativeHandle {
 public:
  NativeHandle() = default;
  explicit NativeHandle(std::intptr_t value) : value_(value) {}
  ~NativeHandle();
  NativeHandle(NativeHandle&& other) noexcept : value_(std::exchange(other.value_, -1)) {}
  NativeHandle& operator=(NativeHandle&& other) noexcept {
    NativeHandle dropped(std::exchange(value_, std::exchange(other.value_, -1)));
    return *this;
  }

  [[nodiscard]] std::intptr_t get() const { return value_; }
  [[nodiscard]] bool valid() const { return value_ != -1; }

 private:
  std::intptr_t value_ = -1;
};

// A regular file open for reading: the one file that was opened, whatever happens to its name
// afterwards. Owns its descriptor (handle on Windows); move-only; one task at a time.
class ReadableFile {
 public:
  // The path it was opened by, as errors show it.
  [[nodiscard]] const std::string& path() const { return path_; }
  // Its size when it was opened (it may grow while it is read).
  [[nodiscard]] std::int64_t size() const { return size_; }

  // Reads from the current position to the end in blocks of exactly `blockSize` bytes (the last
  // one may be shorter) and hands each to `consume`, which returns false to stop early.
  [[nodiscard]] Result<void> readBlocks(std::size_t blockSize,
                                        const std::function<bool(std::string_view)>& consume);

 private:
  friend struct ReadableFileAccess;
  NativeHandle native_;
  std::string path_;
  std::int64_t size_ = 0;
};

// Opens a regular file for reading. A link at the last element of the path is not followed (the
// call fails), and anything but a regular file (a directory, a pipe, a device) is refused with
// "read <path>: not a regular file", so a swapped-in link or a pipe never reaches a reader that
// trusted a walk. Opening never blocks.
[[nodiscard]] Result<ReadableFile> openReadableFile(std::string_view path);

// At most `limit` bytes of an open file, from where it stands.
[[nodiscard]] Result<std::string> readPrefix(ReadableFile& file, std::size_t limit);

// Creates or truncates a file (mode 0600) and writes `bytes` whole. POSIX: a link at the path is
// not followed (the call fails), and a pipe there fails at once rather than wait for a reader. On
// Windows the file is opened through the \\?\ form of its absolute path, so it lands exactly where
// the path says (a name such as CON or "x." is an ordinary file), and an existing hidden or
// system file is rewritten as well, keeping those attributes.
[[nodiscard]] Result<void> writeFile(std::string_view path, std::string_view bytes);

// Creates a directory and every missing ancestor, mode 0700. An existing directory is fine.
[[nodiscard]] Result<void> createDirectories(std::string_view path);

// Makes `path` a directory that belongs to the agent alone, creating it (and any missing
// ancestor) when it is missing. POSIX: a real directory, not a link, owned by the effective user,
// mode 0700 (a wider mode is narrowed). Windows: created with a protected DACL that gives full
// control to SYSTEM, Administrators and the agent's own account only, inherited by everything
// created in it (privateDirectorySddl); an existing one is opened itself (never through a
// reparse point), must be owned by one of those, and gets that DACL when it lets anyone else in.
// A new one is made and opened in one call, and is judged the same way: where others may write
// in its parent, the name may lead elsewhere a moment later. On a volume that keeps no access
// rights (FAT32, exFAT) nobody can be kept out: refused, except in a pre-installation or
// recovery environment, where every process runs as SYSTEM (access_rules.h). Fails with "<path>
// is a link, not a directory", "<path> is not a directory", "<path> is owned by another user
// (...)", "<path> is on a file system that keeps no access rights (<its name>)" or the system's
// error when the repair fails. A directory that cannot be
// created at all is no failure here: nothing is there to trust, and whatever uses it fails then.
[[nodiscard]] Result<void> ensurePrivateDirectory(std::string_view path);

// A directory the agent holds open for as long as this object lives, so that it stays the
// directory that was checked. Windows: opened without FILE_SHARE_DELETE, so nobody can rename or
// delete it while it is held. POSIX: a directory descriptor; the name may still be renamed away,
// but what is made through the descriptor lands in the directory that was checked. Move-only;
// any task may use it at once (the calls below only read it).
class HeldDirectory {
 public:
  HeldDirectory() = default;
  // Holds nothing: the calls below work by `path`.
  explicit HeldDirectory(std::string path) : path_(std::move(path)) {}

  // The path it was opened by.
  [[nodiscard]] const std::string& path() const { return path_; }
  // False when nothing is held (the directory could not be created); the calls below then work
  // by path.
  [[nodiscard]] bool held() const { return native_.valid(); }
  // Whether the access of an existing directory had to be narrowed when it was checked (someone
  // else could get in before): what was in it may have been put there by anyone.
  [[nodiscard]] bool repaired() const { return repaired_; }

 private:
  friend struct HeldDirectoryAccess;
  NativeHandle native_;
  std::string path_;
  bool repaired_ = false;
};

// ensurePrivateDirectory, then the directory held open: the object that was checked (and
// repaired), opened without following a link. A directory that could not be created at all gives
// a HeldDirectory that holds nothing.
[[nodiscard]] Result<HeldDirectory> holdPrivateDirectory(std::string_view path);

// Creates the directory `name` (one path element) inside `dir`, mode 0700; on Windows it inherits
// `dir`'s access. An existing directory there is fine; anything else there is an error.
[[nodiscard]] Result<void> createDirectoryIn(const HeldDirectory& dir, std::string_view name);

// Removes the entry `name` (one path element) of `dir` and everything below it, as removeAll does.
[[nodiscard]] Result<void> removeAllIn(const HeldDirectory& dir, std::string_view name);

// A second hold on the directory `dir` holds, for an owner that outlives `dir` (the service's
// log). Fails with the system's text, or "<path>: no directory is held" when `dir` holds none.
[[nodiscard]] Result<HeldDirectory> holdAgain(const HeldDirectory& dir);

// Opens the file `name` (one path element) of the held directory `dir` for appending, created
// owner-only (on Windows inheriting `dir`'s access) when missing, and emptied when `truncate`.
// Never follows a link: a link at the name fails with "<path> is a link, not a file", and so
// does anything but a regular file ("<path> is not a regular file"), or a file that has another
// name as well (a hard link, which may be another user's file: "<path> has other names"); such a
// file is left as it is. Readers may follow the file while it is written, and it may be renamed
// under them. `dir` must hold a directory.
[[nodiscard]] Result<NativeHandle> openAppendIn(const HeldDirectory& dir, std::string_view name,
                                                bool truncate);

// Renames the entry `from` of the held directory `dir` to `to` in the same directory, replacing
// an entry there that is not a directory; neither name is followed if it is a link. `dir` must
// hold a directory.
[[nodiscard]] Result<void> renameIn(const HeldDirectory& dir, std::string_view from,
                                    std::string_view to);

// Removes a path and everything below it. Never follows a symbolic link or junction: a link is
// removed itself, not what it points to. Stays on the file system of the path: a directory below
// it on which another file system is mounted (POSIX) is neither entered nor removed, and the
// removal fails with "remove <path>: another file system is mounted there". On Windows a mount
// point or junction is a link: the link is removed, never what lies behind it. A missing path is
// not an error.
[[nodiscard]] Result<void> removeAll(std::string_view path);

// Whether the file belongs to the agent's side: on Windows owned by SYSTEM, Administrators or the
// agent's own account; on POSIX by the effective user or root.
[[nodiscard]] Result<bool> ownedByAgentSide(const ReadableFile& file);

enum class FileType { Regular, Directory, Link, Other };

struct FileInfo {
  FileType type = FileType::Other;
  std::int64_t size = 0;
};

// Whether the directory at `path` (followed through links) lies on another file system than its
// parent: something is mounted there. POSIX: a device other than that of its "..".
// Windows: a volume other than that of the directory its name is in.
[[nodiscard]] Result<bool> isMountedHere(std::string_view path);

// Looks a path up following links.
[[nodiscard]] Result<FileInfo> statPath(std::string_view path);

// The directory a walk is listing, as the walk holds it open (opaque; see openWalkedFile).
class WalkDirectory;

struct WalkEntry {
  // The root as given for the root itself; below it, the root joined with the entry's relative
  // path by the Windows rules (so compare with paths::relative, not as text). Only meaningful
  // when every name on the way is a Windows file name (paths::isWindowsFileName).
  std::string path;
  std::string name;  // the entry's own name exactly as its directory lists it; "" for the root
  int depth = 0;     // 0 for the root, 1 for the root's entries, and so on
  FileInfo info;     // from lstat: links are reported as links, never followed
  std::optional<Error> error;  // the entry could not be examined, or its directory not listed
  const WalkDirectory* directory = nullptr;  // where it was listed; valid during the visit only
};

// Walks a tree depth first without following links: the root first, then the entries of each
// directory in ascending byte order of their names, a subdirectory's contents right after it.
// A directory that cannot be listed is reported once with its error and not entered. Each
// directory is held open while it is walked, and its subdirectories are opened through it, so a
// link swapped in for a directory after it was listed is never followed. The walk stays on the
// root's file system: a directory on which another one is mounted is reported with the error
// "walk <path>: another file system is mounted there" and not entered (on Windows a mount point
// is a link, reported as such).
void walkTree(std::string_view root, const std::function<void(const WalkEntry&)>& visit);

// Opens the entry being visited as openReadableFile does, but through the directory the walk
// listed it in and by its name exactly as listed, so it is that directory's entry whatever its
// name holds (a POSIX name may hold "\") and whatever has been renamed on the way to it since.
// Call it from inside the visit.
[[nodiscard]] Result<ReadableFile> openWalkedFile(const WalkEntry& entry);

}  // namespace ostrel::platform
