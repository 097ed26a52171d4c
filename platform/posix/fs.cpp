// The file system on POSIX: paths, whole files, and what a path names. Paths arrive in Windows
// form; "\" becomes "/" at the system call. The rest of the backend: the primitives of the walk
// and the removal (fs_tree.cpp), the held directory (held_directory.cpp) and the private
// directory (private_directory.cpp).
#include "platform/fs.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "base/paths.h"
#include "platform/fs_backend.h"
#include "platform/fs_test_support.h"
#include "platform/posix/fs_descriptors.h"
#include "platform/posix/posix_support.h"

namespace ostrel::platform {

FileInfo infoFromStat(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode)) {
    info.type = FileType::Regular;
  } else if (S_ISDIR(st.st_mode)) {
    info.type = FileType::Directory;
  } else if (S_ISLNK(st.st_mode)) {
    info.type = FileType::Link;
  } else {
    info.type = FileType::Other;
  }
  info.size = static_cast<std::int64_t>(st.st_size);
  return info;
}

namespace {

Result<std::string> readFd(int fd, const std::string& native, std::size_t limit) {
  std::string out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), limit));
  }
  char buffer[65536];
  while (out.size() < limit) {
    std::size_t want = std::min(sizeof buffer, limit - out.size());
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(posixError("read " + native, errno));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

Result<std::string> readLimited(std::string_view path, std::size_t limit) {
  std::string native = nativePath(path);
  ScopedFd fd(::open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return fail(posixError("open " + native, errno));
  return readFd(fd.get(), native, limit);
}

}  // namespace

std::string nativePath(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

Result<std::string> absolutePath(std::string_view path) {
  if (!path.empty() && paths::isSeparator(path[0])) return paths::clean(path);
  std::string cwd;
  for (std::size_t size = 256;; size *= 2) {
    cwd.resize(size);
    if (::getcwd(cwd.data(), size) != nullptr) break;
    if (errno != ERANGE) return fail(posixError("getwd", errno));
  }
  cwd.resize(cwd.find('\0'));
  std::replace(cwd.begin(), cwd.end(), '/', '\\');
  return paths::join(cwd, path);
}

Result<std::string> readFile(std::string_view path) { return readLimited(path, std::string::npos); }

Result<ReadableFile> openRegularAt(int dirFd, const std::string& name, std::string shown) {
  ScopedFd fd(
      ::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return fail(posixError("open " + shown, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(posixError("stat " + shown, errno));
  if (!S_ISREG(st.st_mode)) return fail("read " + shown + ": not a regular file");
  return ReadableFileAccess::make(NativeHandle(fd.release()), std::move(shown),
                                  static_cast<std::int64_t>(st.st_size));
}

NativeHandle::~NativeHandle() {
  if (value_ >= 0) ::close(static_cast<int>(value_));
}

Result<ReadableFile> openReadableFile(std::string_view path) {
  std::string native = nativePath(path);
  return openRegularAt(AT_FDCWD, native, native);
}

Result<void> writeFile(std::string_view path, std::string_view bytes) {
  std::string native = nativePath(path);
  // A link at the path is not followed, and a pipe there never blocks the writer.
  ScopedFd fd(::open(native.c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK,
                     0600));
  if (!fd.valid()) return fail(posixError("open " + native, errno));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(posixError("write " + native, errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd.release()) != 0) return fail(posixError("close " + native, errno));
  return {};
}

Result<void> createDirectories(std::string_view path) {
  std::string native = nativePath(path);
  struct stat st;
  if (::stat(native.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(posixError("mkdir " + native, ENOTDIR));
  }
  // Create the parent first; the root and "." always exist, so this ends.
  std::size_t end = native.size();
  while (end > 0 && native[end - 1] == '/') --end;
  std::size_t slash = native.rfind('/', end == 0 ? 0 : end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (auto r = createDirectories(std::string_view(native).substr(0, slash)); !r) return r;
  }
  if (::mkdir(native.c_str(), 0700) != 0) {
    int err = errno;
    // Another task may have made it meanwhile; a directory there is all we want.
    if (err == EEXIST && ::stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(posixError("mkdir " + native, err));
  }
  return {};
}

Result<bool> ownedByAgentSide(const ReadableFile& file) {
  struct stat st;
  if (::fstat(fdOf(ReadableFileAccess::native(file)), &st) != 0) {
    return fail(posixError("stat " + file.path(), errno));
  }
  return st.st_uid == ::geteuid() || st.st_uid == 0;
}

Result<bool> isMountedHere(std::string_view path) {
  std::string native = nativePath(path);
  ScopedFd dir(::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return fail(posixError("open " + native, errno));
  struct stat self;
  struct stat parent;
  if (::fstat(dir.get(), &self) != 0) return fail(posixError("stat " + native, errno));
  if (::fstatat(dir.get(), "..", &parent, 0) != 0) {
    return fail(posixError("stat " + native + "/..", errno));
  }
  return self.st_dev != parent.st_dev;
}

Result<FileInfo> statPath(std::string_view path) {
  std::string native = nativePath(path);
  struct stat st;
  if (::stat(native.c_str(), &st) != 0) return fail(posixError("stat " + native, errno));
  return infoFromStat(st);
}

Result<FileInfo> lstatPath(std::string_view path) {
  std::string native = nativePath(path);
  struct stat st;
  if (::lstat(native.c_str(), &st) != 0) return fail(posixError("lstat " + native, errno));
  return infoFromStat(st);
}

}  // namespace ostrel::platform
