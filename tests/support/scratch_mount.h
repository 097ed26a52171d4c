// A small file system mounted on a directory for the length of a test, to show that removals
// and walks stay on one file system. Linux only, and only where mounting is permitted (root):
// elsewhere mounted() is false and the test skips with why().
#pragma once

#include <string>

namespace ostrel::test {

class ScratchMount {
 public:
  // Mounts a 1 MiB tmpfs on the existing directory `path` (the system's spelling).
  explicit ScratchMount(std::string path);
  // Detaches it again (lazily, so a test that failed half-way still leaves nothing mounted).
  ~ScratchMount();
  ScratchMount(const ScratchMount&) = delete;
  ScratchMount& operator=(const ScratchMount&) = delete;

  [[nodiscard]] bool mounted() const { return mounted_; }
  // Why nothing is mounted.
  [[nodiscard]] const std::string& why() const { return why_; }

 private:
  std::string path_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace ostrel::test
