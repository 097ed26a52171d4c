// The private directory on POSIX: a real directory owned by the effective user, mode 0700,
// judged and narrowed through a descriptor and held.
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
#include "platform/posix/fs_descriptors.h"
#include "platform/posix/posix_support.h"

namespace ostrel::platform {

Result<HeldDirectory> holdPrivateDirectory(std::string_view path) {
  std::string native = nativePath(path);
  (void)createDirectories(path);  // whatever is in the way is looked at below
  struct stat st;
  if (::lstat(native.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {  // could not be created: nothing to hold
      return HeldDirectoryAccess::make(NativeHandle(), std::string(path), false);
    }
    return fail(posixError("lstat " + native, errno));
  }
  if (S_ISLNK(st.st_mode)) return fail(native + " is a link, not a directory");
  if (!S_ISDIR(st.st_mode)) return fail(native + " is not a directory");
  // Judged and repaired through a descriptor, so a link swapped in meanwhile is not followed.
  ScopedFd dir(::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    if (errno == ELOOP) return fail(native + " is a link, not a directory");
    return fail(posixError("open " + native, errno));
  }
  if (::fstat(dir.get(), &st) != 0) return fail(posixError("stat " + native, errno));
  if (st.st_uid != ::geteuid()) {
    return fail(native + " is owned by another user (uid " + std::to_string(st.st_uid) + ")");
  }
  const bool repaired = (st.st_mode & 07777) != 0700;
  if (repaired && ::fchmod(dir.get(), 0700) != 0 && errno != EROFS) {
    // Read-only storage keeps everyone else out as well.
    return fail(posixError("chmod " + native, errno));
  }
  return HeldDirectoryAccess::make(NativeHandle(dir.release()), std::string(path), repaired);
}

}  // namespace ostrel::platform
