// The walk and the removal of a file tree, the same on every build, over the backend's primitives
// (platform/fs_backend.h). Every directory is held open while it is worked on and its entries are
// opened relative to it, never through a link, so a link swapped in for a directory after it was
// listed is never followed; neither rule leaves the file system of the tree's root.
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/paths.h"
#include "platform/fs.h"
#include "platform/fs_backend.h"

namespace ostrel::platform {

// The directory being listed, as a walk entry points to it.
class WalkDirectory {
 public:
  WalkDirectory(const NativeHandle& handle, const std::string& shown)
      : handle(handle), shown(shown) {}
  const NativeHandle& handle;
  const std::string& shown;
};

namespace {

using fs_backend::Listed;
using fs_backend::Looked;
using fs_backend::Use;
using fs_backend::VolumeId;

// The text of a directory that another file system is mounted on, which a walk or a removal
// does not enter: "<verb> <path>: another file system is mounted there".
Error mountedThere(std::string_view verb, const std::string& shown) {
  return Error{std::string(verb) + " " + shown + ": another file system is mounted there"};
}

// Walks the entries `listed` of the directory open at `dir` (already reported by the caller),
// then their subtrees.
void walkDirectory(const NativeHandle& dir, const std::vector<Listed>& listed,
                   const std::string& path, const std::string& shown, VolumeId volume, int depth,
                   const std::function<void(const WalkEntry&)>& visit) {
  const WalkDirectory self(dir, shown);
  for (const Listed& child : listed) {
    WalkEntry entry;
    entry.path = paths::join(path, child.name);
    entry.name = child.name;
    entry.depth = depth;
    entry.directory = &self;
    if (child.info) {
      entry.info = *child.info;
      visit(entry);
      continue;
    }
    const std::string childShown = fs_backend::shownEntry(shown, child.name);
    auto looked = fs_backend::lookIn(dir, child, childShown, Use::Walk);
    if (!looked) {
      entry.error = looked.error();
      visit(entry);
      continue;
    }
    entry.info = looked->info;
    if (entry.info.type != FileType::Directory) {
      visit(entry);
      continue;
    }
    // A directory is listed before it is reported, so one that can't be listed is reported
    // once, with its error, and not entered.
    if (auto opened = fs_backend::openDirectoryIn(dir, child, *looked, childShown, Use::Walk);
        !opened) {
      entry.error = opened.error();
      visit(entry);
      continue;
    }
    auto childVolume = fs_backend::volumeOf(looked->handle, childShown);
    if (!childVolume || *childVolume != volume) {
      entry.error = mountedThere("walk", childShown);
      visit(entry);
      continue;
    }
    auto grandchildren = fs_backend::list(looked->handle, childShown);
    if (!grandchildren) {
      entry.error = grandchildren.error();
      visit(entry);
      continue;
    }
    visit(entry);
    walkDirectory(looked->handle, *grandchildren, entry.path, childShown, volume, depth + 1, visit);
  }
}

Result<void> removeContents(const NativeHandle& dir, const std::string& shown, VolumeId volume);

// Removes the entry `child` of the directory open at `dir`, and everything below it when it is a
// directory on `volume`. A vanished entry is not a failure.
Result<void> removeEntry(const NativeHandle& dir, const Listed& child, const std::string& shown,
                         VolumeId volume) {
  auto looked = fs_backend::lookIn(dir, child, shown, Use::Remove);
  if (!looked) return fail(looked.error());
  if (looked->gone) return {};
  Result<void> contents;
  if (looked->info.type == FileType::Directory) {
    if (auto opened = fs_backend::openDirectoryIn(dir, child, *looked, shown, Use::Remove);
        !opened) {
      return opened;
    }
    if (looked->gone) return {};
    // Judged on the directory that was opened, which is the one emptied below; one on another
    // file system (a mount point) stays as it is.
    auto here = fs_backend::volumeOf(looked->handle, shown);
    if (!here) return fail(here.error());
    if (*here != volume) return fail(mountedThere("remove", shown));
    contents = removeContents(looked->handle, shown, volume);
  }
  Result<void> deleted = fs_backend::deleteIn(dir, child, *looked, shown);
  if (!contents) return contents;
  return deleted;
}

// Removes everything inside the directory open at `dir`, staying on `volume`. Keeps going after a
// failure and returns the first one.
Result<void> removeContents(const NativeHandle& dir, const std::string& shown, VolumeId volume) {
  auto listed = fs_backend::list(dir, shown);
  if (!listed) return fail(listed.error());
  Result<void> first;
  for (const Listed& child : *listed) {
    auto removed = removeEntry(dir, child, fs_backend::shownEntry(shown, child.name), volume);
    if (!removed && first) first = removed;
  }
  return first;
}

}  // namespace

void walkTree(std::string_view root, const std::function<void(const WalkEntry&)>& visit) {
  WalkEntry entry;
  entry.path = std::string(root);
  const std::string shown = fs_backend::shownPath(root);
  auto looked = fs_backend::lookAtPath(root, shown, Use::Walk);
  if (!looked) {
    entry.error = looked.error();
    visit(entry);
    return;
  }
  entry.info = looked->info;
  if (entry.info.type != FileType::Directory) {
    visit(entry);
    return;
  }
  auto reportFailure = [&](Error error) {
    entry.error = std::move(error);
    visit(entry);
  };
  if (auto opened = fs_backend::openDirectoryAtPath(root, *looked, shown, Use::Walk); !opened) {
    return reportFailure(opened.error());
  }
  // The root is the file system the walk stays on.
  auto volume = fs_backend::volumeOf(looked->handle, shown);
  if (!volume) return reportFailure(volume.error());
  auto listed = fs_backend::list(looked->handle, shown);
  if (!listed) return reportFailure(listed.error());
  visit(entry);
  walkDirectory(looked->handle, *listed, entry.path, shown, *volume, 1, visit);
}

Result<ReadableFile> openWalkedFile(const WalkEntry& entry) {
  if (entry.directory == nullptr) return openReadableFile(entry.path);
  return fs_backend::openRegularIn(entry.directory->handle, fs_backend::nativeName(entry.name),
                                   fs_backend::shownEntry(entry.directory->shown, entry.name));
}

Result<void> removeAll(std::string_view path) {
  if (path.empty()) return {};
  const std::string shown = fs_backend::shownPath(path);
  auto looked = fs_backend::lookAtPath(path, shown, Use::Remove);
  if (!looked) return fail(looked.error());
  if (looked->gone) return {};
  Result<void> contents;
  if (looked->info.type == FileType::Directory) {
    auto opened = fs_backend::openDirectoryAtPath(path, *looked, shown, Use::Remove);
    if (!opened) return opened;
    if (looked->gone) return {};
    // The root is the file system the removal stays on.
    auto volume = fs_backend::volumeOf(looked->handle, shown);
    if (!volume) return fail(volume.error());
    contents = removeContents(looked->handle, shown, *volume);
  }
  Result<void> deleted = fs_backend::deletePath(path, *looked, shown);
  if (!contents) return contents;
  return deleted;
}

Result<void> removeAllIn(const HeldDirectory& dir, std::string_view name) {
  if (!dir.held()) return removeAll(paths::join(dir.path(), name));
  const NativeHandle& held = HeldDirectoryAccess::native(dir);
  const std::string heldShown = fs_backend::shownPath(dir.path());
  auto volume = fs_backend::volumeOf(held, heldShown);
  if (!volume) return fail(volume.error());
  Listed entry;
  entry.name = std::string(name);
  entry.nativeName = fs_backend::nativeName(name);
  return removeEntry(held, entry, fs_backend::shownEntry(heldShown, name), *volume);
}

}  // namespace ostrel::platform
