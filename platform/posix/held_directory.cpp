// The held directory on POSIX: a directory descriptor, and the entries made, opened and renamed
// relative to it.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/paths.h"
#include "platform/fs.h"
#include "platform/fs_backend.h"
#include "platform/fs_test_support.h"
#include "platform/posix/fs_descriptors.h"
#include "platform/posix/posix_support.h"

namespace ostrel::platform {

Result<HeldDirectory> holdDirectory(std::string_view path) {
  std::string native = nativePath(path);
  ScopedFd dir(::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return fail(posixError("open " + native, errno));
  return HeldDirectoryAccess::make(NativeHandle(dir.release()), std::string(path), false);
}

Result<void> createDirectoryIn(const HeldDirectory& dir, std::string_view name) {
  if (!dir.held()) return createDirectories(paths::join(dir.path(), name));
  const int dirFd = fdOf(HeldDirectoryAccess::native(dir));
  const std::string entry(name);
  const std::string native = nativePath(dir.path()) + "/" + entry;
  if (::mkdirat(dirFd, entry.c_str(), 0700) == 0) return {};
  int err = errno;
  struct stat st;
  if (err == EEXIST && ::fstatat(dirFd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(st.st_mode)) {
    return {};
  }
  return fail(posixError("mkdir " + native, err));
}

Result<HeldDirectory> holdAgain(const HeldDirectory& dir) {
  if (!dir.held()) return fail(nativePath(dir.path()) + ": no directory is held");
  ScopedFd again(::fcntl(fdOf(HeldDirectoryAccess::native(dir)), F_DUPFD_CLOEXEC, 0));
  if (!again.valid()) return fail(posixError("dup " + nativePath(dir.path()), errno));
  return HeldDirectoryAccess::make(NativeHandle(again.release()), dir.path(), dir.repaired());
}

Result<NativeHandle> openAppendIn(const HeldDirectory& dir, std::string_view name, bool truncate) {
  const std::string entry(name);
  const std::string native = nativePath(dir.path()) + "/" + entry;
  // O_NONBLOCK: a pipe put there fails at once instead of waiting for a reader.
  ScopedFd file(::openat(fdOf(HeldDirectoryAccess::native(dir)), entry.c_str(),
                         O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                         0600));
  if (!file.valid()) {
    if (errno == ELOOP) return fail(native + " is a link, not a file");
    return fail(posixError("open " + native, errno));
  }
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return fail(posixError("stat " + native, errno));
  if (!S_ISREG(st.st_mode)) return fail(native + " is not a regular file");
  if (st.st_nlink > 1) return fail(native + " has other names");
  if (truncate && ::ftruncate(file.get(), 0) != 0) {
    return fail(posixError("truncate " + native, errno));
  }
  return NativeHandle(file.release());
}

Result<void> renameIn(const HeldDirectory& dir, std::string_view from, std::string_view to) {
  const int dirFd = fdOf(HeldDirectoryAccess::native(dir));
  const std::string source(from);
  const std::string target(to);
  if (::renameat(dirFd, source.c_str(), dirFd, target.c_str()) != 0) {
    return fail(posixError("rename " + nativePath(dir.path()) + "/" + source, errno));
  }
  return {};
}

}  // namespace ostrel::platform
