#include "tests/support/scratch_mount.h"

#include <chrono>
#include <utility>

#include "platform/fs.h"
#include "platform/process.h"
#include "tests/support/standins.h"

namespace ostrel::test {

ScratchMount::ScratchMount(std::string path) : path_(std::move(path)) {
  if (standins::isWindowsBuild()) {
    why_ = "mounting a file system on a directory is a Linux test";
    return;
  }
  std::string output = platform::commandOutput(
      std::chrono::seconds(10), "mount", {"-t", "tmpfs", "-o", "size=1m", "ostrel-test", path_});
  mounted_ = platform::isMountedHere(path_).value_or(false);
  if (!mounted_) why_ = "cannot mount a file system here: " + output;
}

ScratchMount::~ScratchMount() {
  if (mounted_) (void)platform::commandOutput(std::chrono::seconds(10), "umount", {"-l", path_});
}

}  // namespace ostrel::test
