// The file system on POSIX. Paths arrive in Windows form; "\" becomes "/" at the system call.
// Trees are handled through directory descriptors (openat, fstatat, unlinkat with O_NOFOLLOW),
// so a symbolic link met inside a tree is never followed, even if it appears while we work; the
// walk and the removal over these primitives are platform/file_tree.cpp.
#include "platform/fs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/paths.h"
#include "platform/fs_backend.h"
#include "platform/fs_test_support.h"
#include "platform/posix/posix_support.h"

namespace ostrel::platform {
namespace {

int fdOf(const NativeHandle& handle) { return static_cast<int>(handle.get()); }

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

namespace {

// Opens `name` in the directory `dirFd` (AT_FDCWD: the current directory) as a regular file for
// reading: a link is not followed and nothing else is read, and the open never blocks (a FIFO).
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

}  // namespace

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

namespace fs_backend {

NativeName nativeName(std::string_view name) { return std::string(name); }

std::string shownPath(std::string_view path) { return nativePath(path); }

std::string shownEntry(const std::string& dirShown, std::string_view name) {
  return dirShown + "/" + std::string(name);
}

Result<std::vector<Listed>> list(const NativeHandle& dir, const std::string& shown) {
  // The listing gets a descriptor of its own (fdopendir takes it over); `dir` stays for the *at
  // calls.
  int listFd = ::fcntl(fdOf(dir), F_DUPFD_CLOEXEC, 0);
  if (listFd < 0) return fail(posixError("open " + shown, errno));
  DIR* stream = ::fdopendir(listFd);
  if (stream == nullptr) {
    int err = errno;
    ::close(listFd);
    return fail(posixError("open " + shown, err));
  }
  std::vector<Listed> entries;
  for (;;) {
    errno = 0;
    struct dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      int err = errno;
      ::closedir(stream);
      if (err != 0) return fail(posixError("readdirent " + shown, err));
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    Listed listed;
    listed.name = std::string(name);
    listed.nativeName = listed.name;
    entries.push_back(std::move(listed));
  }
  // std::string compares bytes as unsigned values, which is the byte order we want.
  std::sort(entries.begin(), entries.end(),
            [](const Listed& a, const Listed& b) { return a.name < b.name; });
  return entries;
}

namespace {

// What lstat or fstatat said, or that nothing is there (for a removal).
Result<Looked> lookedFrom(int result, const struct stat& st, const std::string& shown, Use use) {
  Looked out;
  if (result != 0) {
    if (use == Use::Remove && errno == ENOENT) {
      out.gone = true;
      return out;
    }
    return fail(posixError("lstat " + shown, errno));
  }
  out.info = infoFromStat(st);
  return out;
}

// Takes the directory descriptor `fd` into `into`, or says why there is none.
Result<void> heldDirectory(ScopedFd fd, Looked& into, const std::string& shown, Use use) {
  if (!fd.valid()) {
    if (use == Use::Remove && errno == ENOENT) {
      into.gone = true;
      return {};
    }
    return fail(posixError("open " + shown, errno));
  }
  into.handle = NativeHandle(fd.release());
  return {};
}

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

Result<Looked> lookIn(const NativeHandle& dir, const Listed& entry, const std::string& shown,
                      Use use) {
  struct stat st;
  int result = ::fstatat(fdOf(dir), entry.nativeName.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  return lookedFrom(result, st, shown, use);
}

Result<Looked> lookAtPath(std::string_view path, const std::string& shown, Use use) {
  struct stat st;
  int result = ::lstat(nativePath(path).c_str(), &st);
  return lookedFrom(result, st, shown, use);
}

Result<void> openDirectoryIn(const NativeHandle& dir, const Listed& entry, Looked& looked,
                             const std::string& shown, Use use) {
  ScopedFd sub(::openat(fdOf(dir), entry.nativeName.c_str(), kDirectoryFlags));
  return heldDirectory(std::move(sub), looked, shown, use);
}

Result<void> openDirectoryAtPath(std::string_view path, Looked& looked, const std::string& shown,
                                 Use use) {
  ScopedFd dir(::open(nativePath(path).c_str(), kDirectoryFlags));
  return heldDirectory(std::move(dir), looked, shown, use);
}

Result<VolumeId> volumeOf(const NativeHandle& dir, const std::string& shown) {
  struct stat st;
  if (::fstat(fdOf(dir), &st) != 0) return fail(posixError("stat " + shown, errno));
  return static_cast<VolumeId>(st.st_dev);
}

Result<void> deleteIn(const NativeHandle& dir, const Listed& entry, Looked& looked,
                      const std::string& shown) {
  const bool directory = looked.info.type == FileType::Directory;
  looked.handle = NativeHandle();
  if (::unlinkat(fdOf(dir), entry.nativeName.c_str(), directory ? AT_REMOVEDIR : 0) != 0 &&
      errno != ENOENT) {
    return fail(posixError("unlinkat " + shown, errno));
  }
  return {};
}

Result<void> deletePath(std::string_view path, Looked& looked, const std::string& shown) {
  const std::string native = nativePath(path);
  looked.handle = NativeHandle();
  if (looked.info.type == FileType::Directory) {
    if (::rmdir(native.c_str()) != 0 && errno != ENOENT) {
      return fail(posixError("unlinkat " + shown, errno));
    }
    return {};
  }
  if (::unlink(native.c_str()) != 0 && errno != ENOENT) {
    return fail(posixError("unlink " + shown, errno));
  }
  return {};
}

Result<ReadableFile> openRegularIn(const NativeHandle& dir, const NativeName& name,
                                   const std::string& shown) {
  return openRegularAt(fdOf(dir), name, shown);
}

Result<std::size_t> readSome(const NativeHandle& file, char* buffer, std::size_t size,
                             const std::string& shown) {
  for (;;) {
    ssize_t n = ::read(fdOf(file), buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(posixError("read " + shown, errno));
  }
}

}  // namespace fs_backend

}  // namespace ostrel::platform
