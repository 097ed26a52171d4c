#include "platform/work_dir_check.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs.h"
#include "platform/posix/posix_support.h"

namespace ostrel::platform {
namespace {

std::optional<std::uint64_t> freeSpace(const std::string& native) {
  struct statvfs fs {};
  if (::statvfs(native.c_str(), &fs) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

}  // namespace

Result<WorkDirectoryState> inspectWorkDirectory(std::string_view path) {
  std::string shown(path);
  std::string native = nativePath(path);
  WorkDirectoryState state;
  struct stat st {};
  if (::lstat(native.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return fail(shown + " is a link, not a directory");
    if (!S_ISDIR(st.st_mode)) return fail(shown + " is not a directory");
    if (st.st_uid != ::geteuid()) return fail(shown + " is owned by another user");
    state.exists = true;
    state.wideAccess = (st.st_mode & 077) != 0;
    state.freeBytes = freeSpace(native);
    return state;
  }
  if (errno != ENOENT) return fail(posixError("stat " + shown, errno));
  // The nearest directory above it that exists: where it would be made.
  std::string parent = native;
  for (;;) {
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    // Cut in place (resize, not a substring assigned back: GCC 12 warns of an overlap there).
    std::size_t slash = parent.rfind('/');
    if (slash == std::string::npos) {
      parent.assign(1, '.');
    } else {
      parent.resize(slash == 0 ? 1 : slash);
    }
    if (::stat(parent.c_str(), &st) == 0) break;
    if (parent == "/" || parent == ".")
      return fail(shown + " cannot be made: no existing directory above it");
  }
  if (!S_ISDIR(st.st_mode))
    return fail(shown + " cannot be made: " + parent + " is not a directory");
  if (::access(parent.c_str(), W_OK | X_OK) != 0) {
    return fail(posixError(shown + " cannot be made in " + parent, errno));
  }
  state.madeIn = parent;
  state.freeBytes = freeSpace(parent);
  return state;
}

}  // namespace ostrel::platform
