// A fresh, private temporary directory for a test, removed with everything in it when the
// object is destroyed. Links inside are removed themselves, never followed.
//
//   TempDir dir;
//   ASSERT_TRUE(platform::writeFile(dir.file("a\\b.txt"), "x"));
#pragma once

#include <string>
#include <string_view>

namespace ostrel::test {

class TempDir {
 public:
  // Creates a new directory (mode 0700) under the system's temporary directory. Aborts the
  // test program when that is impossible: no test can run without it.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory's absolute path as the operating system spells it.
  const std::string& path() const { return path_; }

  // `rel` (either separator) under the directory, spelled with the system's separator. Nothing
  // is created.
  std::string file(std::string_view rel) const;

 private:
  std::string path_;
};

}  // namespace ostrel::test

// Most tests say `TempDir` without the namespace.
using ostrel::test::TempDir;
