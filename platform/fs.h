// The file system. Paths are Windows-form text (see base/paths.h); the POSIX backend maps "\" to
// "/" at the system call. Errors carry the system's text naming the path, with notFound set when
// the file or a directory on its path is missing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::platform {

// The path as the operating system spells it (POSIX: "\" becomes "/"; Windows: unchanged).
[[nodiscard]] std::string nativePath(std::string_view path);

// Absolute form of a path against the current directory, Windows rules, cleaned.
[[nodiscard]] Result<std::string> absolutePath(std::string_view path);

[[nodiscard]] Result<std::string> readFile(std::string_view path);
// Reads at most `limit` bytes.
[[nodiscard]] Result<std::string> readFilePrefix(std::string_view path, std::size_t limit);

// Reads a regular file from its start in blocks of exactly `blockSize` bytes (the last one may be
// shorter) and hands each to `consume`, which returns false to stop early. A link at the last
// element of the path is not followed (the call fails), and neither is anything but a regular
// file read, so a swapped-in link or a pipe never reaches a reader that trusted a walk.
[[nodiscard]] Result<void> readFileBlocks(std::string_view path, std::size_t blockSize,
                                          const std::function<bool(std::string_view)>& consume);

// Creates or truncates a file (mode 0600) and writes `bytes` whole. On Windows the file is opened
// through the \\?\ form of its absolute path, so it lands exactly where the path says (a name
// such as CON or "x." is an ordinary file).
[[nodiscard]] Result<void> writeFile(std::string_view path, std::string_view bytes);

// Creates a directory and every missing ancestor, mode 0700. An existing directory is fine.
[[nodiscard]] Result<void> createDirectories(std::string_view path);

// Removes a path and everything below it. Never follows a symbolic link or junction: a link is
// removed itself, not what it points to. A missing path is not an error.
[[nodiscard]] Result<void> removeAll(std::string_view path);

enum class FileType { Regular, Directory, Link, Other };

struct FileInfo {
  FileType type = FileType::Other;
  std::int64_t size = 0;
};

// Looks a path up following links (stat) or not (lstat).
[[nodiscard]] Result<FileInfo> statPath(std::string_view path);
[[nodiscard]] Result<FileInfo> lstatPath(std::string_view path);

struct WalkEntry {
  // The root as given for the root itself; below it, the root joined with the entry's relative
  // path by the Windows rules (so compare with paths::relative, not as text).
  std::string path;
  FileInfo info;     // from lstat: links are reported as links, never followed
  std::optional<Error> error;  // the entry could not be examined, or its directory not listed
};

// Walks a tree depth first without following links: the root first, then the entries of each
// directory in ascending byte order of their names, a subdirectory's contents right after it.
// A directory that cannot be listed is reported once with its error and not entered.
void walkTree(std::string_view root, const std::function<void(const WalkEntry&)>& visit);

}  // namespace ostrel::platform
