// The file system on POSIX. Paths arrive in Windows form; "\" becomes "/" at the system call.
// Trees are handled through directory descriptors (openat, fstatat, unlinkat with O_NOFOLLOW),
// so a symbolic link met inside a tree is never followed, even if it appears while we work.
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
#include "platform/posix/posix_support.h"

namespace ostrel::platform {
namespace {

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

// Names of a directory's entries, "." and ".." left out, in ascending byte order. Takes over
// `dirFd` (fdopendir owns it from then on).
Result<std::vector<std::string>> listDirectory(int dirFd, const std::string& native) {
  DIR* dir = ::fdopendir(dirFd);
  if (dir == nullptr) {
    int err = errno;
    ::close(dirFd);
    return fail(posixError("open " + native, err));
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      int err = errno;
      ::closedir(dir);
      if (err != 0) return fail(posixError("readdirent " + native, err));
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  // std::string compares bytes as unsigned values, which is the byte order we want.
  std::sort(names.begin(), names.end());
  return names;
}

// The text of a directory that another file system is mounted on, which a walk or a removal
// does not enter: "<verb> <path>: another file system is mounted there".
Error mountedThere(std::string_view verb, const std::string& native) {
  return Error{std::string(verb) + " " + native + ": another file system is mounted there"};
}

Result<void> removeContents(int dirFd, const std::string& native, dev_t device);

// Removes the entry `name` of the directory open at `dirFd`, and everything below it when it is a
// directory on `device`; a directory on another device (a mount point) is left as it is, with an
// error. A vanished entry is not a failure.
Result<void> removeEntryAt(int dirFd, const std::string& name, const std::string& native,
                           dev_t device) {
  struct stat st;
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail(posixError("lstat " + native, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return fail(posixError("unlinkat " + native, errno));
    }
    return {};
  }
  ScopedFd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sub.valid()) {
    if (errno == ENOENT) return {};
    return fail(posixError("open " + native, errno));
  }
  // Judged on the directory that was opened, which is the one emptied below.
  if (::fstat(sub.get(), &st) != 0) return fail(posixError("stat " + native, errno));
  if (st.st_dev != device) return fail(mountedThere("remove", native));
  Result<void> contents = removeContents(sub.get(), native, device);
  sub.reset();
  if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    if (!contents) return contents;
    return fail(posixError("unlinkat " + native, errno));
  }
  return contents;
}

// Removes everything inside the directory open at `dirFd`, staying on `device`. Keeps going after
// a failure and returns the first one. A vanished entry is not a failure.
Result<void> removeContents(int dirFd, const std::string& native, dev_t device) {
  // The listing gets a descriptor of its own; `dirFd` stays for the *at calls.
  int listFd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (listFd < 0) return fail(posixError("open " + native, errno));
  auto names = listDirectory(listFd, native);
  if (!names) return fail(names.error());
  Result<void> first;
  auto note = [&first](Error error) {
    if (first) first = fail(std::move(error));
  };
  for (const std::string& name : *names) {
    if (auto r = removeEntryAt(dirFd, name, native + "/" + name, device); !r) note(r.error());
  }
  return first;
}

}  // namespace

class WalkDirectory {
 public:
  WalkDirectory(int fd, std::string native, dev_t device)
      : fd(fd), native(std::move(native)), device(device) {}
  int fd;
  std::string native;
  dev_t device;  // the root's file system, which the walk does not leave
};

namespace {

// Walks the directory open at `dirFd` (already reported by the caller), then its subtree.
void walkDirectory(int dirFd, const std::vector<std::string>& names, const std::string& path,
                   const std::string& native, dev_t device, int depth,
                   const std::function<void(const WalkEntry&)>& visit) {
  const WalkDirectory self(dirFd, native, device);
  for (const std::string& name : names) {
    WalkEntry entry;
    entry.path = paths::join(path, name);
    entry.name = name;
    entry.depth = depth;
    entry.directory = &self;
    std::string childNative = native + "/" + name;
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      entry.error = posixError("lstat " + childNative, errno);
      visit(entry);
      continue;
    }
    entry.info = infoFromStat(st);
    if (entry.info.type != FileType::Directory) {
      visit(entry);
      continue;
    }
    // A directory is listed before it is reported, so one that can't be listed is reported
    // once, with its error, and not entered.
    ScopedFd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.valid()) {
      entry.error = posixError("open " + childNative, errno);
      visit(entry);
      continue;
    }
    if (::fstat(sub.get(), &st) != 0 || st.st_dev != device) {
      entry.error = mountedThere("walk", childNative);
      visit(entry);
      continue;
    }
    int listFd = ::fcntl(sub.get(), F_DUPFD_CLOEXEC, 0);
    if (listFd < 0) {
      entry.error = posixError("open " + childNative, errno);
      visit(entry);
      continue;
    }
    auto childNames = listDirectory(listFd, childNative);
    if (!childNames) {
      entry.error = childNames.error();
      visit(entry);
      continue;
    }
    visit(entry);
    walkDirectory(sub.get(), *childNames, entry.path, childNative, device, depth + 1, visit);
  }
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

struct ReadableFileAccess {
  static ReadableFile make(ScopedFd fd, std::string path, std::int64_t size) {
    ReadableFile file;
    file.native_ = NativeHandle(fd.release());
    file.path_ = std::move(path);
    file.size_ = size;
    return file;
  }
  static int fd(const ReadableFile& file) { return static_cast<int>(file.native_.get()); }
};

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
  return ReadableFileAccess::make(std::move(fd), std::move(shown),
                                  static_cast<std::int64_t>(st.st_size));
}

}  // namespace

NativeHandle::~NativeHandle() {
  if (value_ >= 0) ::close(static_cast<int>(value_));
}

Result<void> ReadableFile::readBlocks(std::size_t blockSize,
                                      const std::function<bool(std::string_view)>& consume) {
  const int fd = ReadableFileAccess::fd(*this);
  if (fd < 0) return fail("read " + path_ + ": file not open");
  std::string block(blockSize, '\0');
  for (;;) {
    std::size_t filled = 0;
    while (filled < blockSize) {
      ssize_t n = ::read(fd, block.data() + filled, blockSize - filled);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(posixError("read " + path_, errno));
      }
      if (n == 0) break;
      filled += static_cast<std::size_t>(n);
    }
    if (filled > 0 && !consume(std::string_view(block.data(), filled))) return {};
    if (filled < blockSize) return {};
  }
}

Result<ReadableFile> openReadableFile(std::string_view path) {
  std::string native = nativePath(path);
  return openRegularAt(AT_FDCWD, native, native);
}

Result<void> readFileBlocks(std::string_view path, std::size_t blockSize,
                            const std::function<bool(std::string_view)>& consume) {
  auto file = openReadableFile(path);
  if (!file) return fail(file.error());
  return file->readBlocks(blockSize, consume);
}

Result<ReadableFile> openWalkedFile(const WalkEntry& entry) {
  if (entry.directory == nullptr) return openReadableFile(entry.path);
  return openRegularAt(entry.directory->fd, entry.name, entry.directory->native + "/" + entry.name);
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

struct HeldDirectoryAccess {
  static HeldDirectory make(ScopedFd fd, std::string path, bool repaired) {
    HeldDirectory dir;
    dir.native_ = NativeHandle(fd.release());
    dir.path_ = std::move(path);
    dir.repaired_ = repaired;
    return dir;
  }
  static int fd(const HeldDirectory& dir) { return static_cast<int>(dir.native_.get()); }
};

Result<HeldDirectory> holdPrivateDirectory(std::string_view path) {
  std::string native = nativePath(path);
  (void)createDirectories(path);  // whatever is in the way is looked at below
  struct stat st;
  if (::lstat(native.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {  // could not be created: nothing to hold
      return HeldDirectoryAccess::make(ScopedFd(), std::string(path), false);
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
  return HeldDirectoryAccess::make(std::move(dir), std::string(path), repaired);
}

Result<void> ensurePrivateDirectory(std::string_view path) {
  auto held = holdPrivateDirectory(path);
  if (!held) return fail(held.error());
  return {};
}

Result<HeldDirectory> holdDirectory(std::string_view path) {
  std::string native = nativePath(path);
  ScopedFd dir(::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return fail(posixError("open " + native, errno));
  return HeldDirectoryAccess::make(std::move(dir), std::string(path), false);
}

Result<void> createDirectoryIn(const HeldDirectory& dir, std::string_view name) {
  if (!dir.held()) return createDirectories(paths::join(dir.path(), name));
  const int dirFd = HeldDirectoryAccess::fd(dir);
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

Result<void> removeAllIn(const HeldDirectory& dir, std::string_view name) {
  if (!dir.held()) return removeAll(paths::join(dir.path(), name));
  const int dirFd = HeldDirectoryAccess::fd(dir);
  struct stat st;
  if (::fstat(dirFd, &st) != 0) return fail(posixError("stat " + nativePath(dir.path()), errno));
  return removeEntryAt(dirFd, std::string(name), nativePath(dir.path()) + "/" + std::string(name),
                       st.st_dev);
}

Result<HeldDirectory> holdAgain(const HeldDirectory& dir) {
  if (!dir.held()) return fail(nativePath(dir.path()) + ": no directory is held");
  ScopedFd again(::fcntl(HeldDirectoryAccess::fd(dir), F_DUPFD_CLOEXEC, 0));
  if (!again.valid()) return fail(posixError("dup " + nativePath(dir.path()), errno));
  return HeldDirectoryAccess::make(std::move(again), dir.path(), dir.repaired());
}

Result<NativeHandle> openAppendIn(const HeldDirectory& dir, std::string_view name, bool truncate) {
  const std::string entry(name);
  const std::string native = nativePath(dir.path()) + "/" + entry;
  // O_NONBLOCK: a pipe put there fails at once instead of waiting for a reader.
  ScopedFd file(::openat(HeldDirectoryAccess::fd(dir), entry.c_str(),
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
  const int dirFd = HeldDirectoryAccess::fd(dir);
  const std::string source(from);
  const std::string target(to);
  if (::renameat(dirFd, source.c_str(), dirFd, target.c_str()) != 0) {
    return fail(posixError("rename " + nativePath(dir.path()) + "/" + source, errno));
  }
  return {};
}

Result<bool> ownedByAgentSide(const ReadableFile& file) {
  struct stat st;
  if (::fstat(ReadableFileAccess::fd(file), &st) != 0) {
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

Result<void> removeAll(std::string_view path) {
  std::string native = nativePath(path);
  if (native.empty()) return {};
  struct stat st;
  if (::lstat(native.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(posixError("lstat " + native, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(native.c_str()) != 0 && errno != ENOENT) {
      return fail(posixError("unlink " + native, errno));
    }
    return {};
  }
  ScopedFd dir(::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    if (errno == ENOENT) return {};
    return fail(posixError("open " + native, errno));
  }
  if (::fstat(dir.get(), &st) != 0) return fail(posixError("stat " + native, errno));
  Result<void> contents = removeContents(dir.get(), native, st.st_dev);
  dir.reset();
  if (::rmdir(native.c_str()) != 0 && errno != ENOENT) {
    if (!contents) return contents;
    return fail(posixError("unlinkat " + native, errno));
  }
  return {};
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

void walkTree(std::string_view root, const std::function<void(const WalkEntry&)>& visit) {
  WalkEntry entry;
  entry.path = std::string(root);
  std::string native = nativePath(root);
  struct stat st;
  if (::lstat(native.c_str(), &st) != 0) {
    entry.error = posixError("lstat " + native, errno);
    visit(entry);
    return;
  }
  entry.info = infoFromStat(st);
  if (entry.info.type != FileType::Directory) {
    visit(entry);
    return;
  }
  ScopedFd dir(::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  int listFd =
      dir.valid() && ::fstat(dir.get(), &st) == 0 ? ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0) : -1;
  if (listFd < 0) {
    entry.error = posixError("open " + native, errno);
    visit(entry);
    return;
  }
  auto names = listDirectory(listFd, native);
  if (!names) {
    entry.error = names.error();
    visit(entry);
    return;
  }
  visit(entry);
  walkDirectory(dir.get(), *names, entry.path, native, st.st_dev, 1, visit);
}

}  // namespace ostrel::platform
