// The primitives of the walk and the removal on POSIX (platform/fs_backend.h): directory
// descriptors, fstatat and unlinkat without following a link, so a symbolic link met inside a
// tree is never followed, even if it appears while we work.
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

#include "platform/fs.h"
#include "platform/fs_backend.h"
#include "platform/posix/fs_descriptors.h"
#include "platform/posix/posix_support.h"

namespace ostrel::platform {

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
