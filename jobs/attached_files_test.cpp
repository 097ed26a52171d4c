#include "jobs/attached_files.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/paths.h"
#include "platform/fs.h"
#include "tests/support/standins.h"
#include "tests/support/temp_dir.h"

namespace ostrel {
namespace {

constexpr std::string_view kUnsafe = "unsafe attached file path";
constexpr std::string_view kEscapes = "attached file escapes job directory";

TEST(AttachedFileTarget, RefusesEverythingButPlainRelativePaths) {
  const std::string jobDir = "C:\\work\\42";
  struct Case {
    std::string path;
    std::string want;  // the target, or the refusal text
  };
  const Case cases[] = {
      // Accepted, with both separators.
      {"sub/dir/file.txt", "C:\\work\\42\\sub\\dir\\file.txt"},
      {"sub\\dir\\file.txt", "C:\\work\\42\\sub\\dir\\file.txt"},
      {"a/../b", "C:\\work\\42\\b"},
      {"./x//y/", "C:\\work\\42\\x\\y"},
      {"artifacts/out.txt", "C:\\work\\42\\artifacts\\out.txt"},
      // Rooted paths without a drive are not absolute: they land under the job directory.
      {"/x", "C:\\work\\42\\x"},
      {"\\x", "C:\\work\\42\\x"},
      {"/../x", "C:\\work\\42\\x"},
      {"\\\\..\\x", kUnsafe.data()},  // \\..\x is a UNC path: absolute
      // Drive-relative names cannot turn into drive paths: cleaning keeps them relative.
      {"c:x", "C:\\work\\42\\c:x"},
      {"a/../c:x", "C:\\work\\42\\c:x"},
      // What cleans to nothing, climbs out, or names another volume.
      {"", kUnsafe.data()},
      {".", kUnsafe.data()},
      {"./", kUnsafe.data()},
      {"a/..", kUnsafe.data()},
      {"..", kUnsafe.data()},
      {"../x", kUnsafe.data()},
      {"..\\x", kUnsafe.data()},
      {"a/../../x", kUnsafe.data()},
      {"a\\..\\..\\x", kUnsafe.data()},
      {"D:/x", kUnsafe.data()},
      {"D:\\x", kUnsafe.data()},
      {"//host/share/x", kUnsafe.data()},
      {"\\\\host\\share\\x", kUnsafe.data()},
      {"//?/D:/x", kUnsafe.data()},
      {"\\\\?\\C:\\work\\42\\x", kUnsafe.data()},
      {"\\\\.\\C:\\x", kUnsafe.data()},
      {"\\\\.\\pipe\\x", kUnsafe.data()},
      {"\\??\\C:\\x", kUnsafe.data()},
      // A first element that only begins with two dots is taken for a climb.
      {"..data", kEscapes.data()},
      {"...", kEscapes.data()},
      {"..\u00e9/x", kEscapes.data()},
  };
  for (const Case& c : cases) {
    Result<std::string> got = attachedFileTarget(jobDir, c.path);
    std::string text = got ? *got : got.error().text;
    EXPECT_EQ(text, c.want) << "path " << testing::PrintToString(c.path);
  }
}

TEST(AttachedFileTarget, StaysUnderARelativeOrRootedJobDirectory) {
  struct Case {
    std::string jobDir;
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"work\\42", "a/b", "work\\42\\a\\b"},   {"work\\42", "/a", "work\\42\\a"},
      {"work\\42\\", "a", "work\\42\\a"},      {"\\srv\\work\\42", "a", "\\srv\\work\\42\\a"},
      {"work\\42", "../42/a", kUnsafe.data()},
  };
  for (const Case& c : cases) {
    Result<std::string> got = attachedFileTarget(c.jobDir, c.path);
    EXPECT_EQ(got ? *got : got.error().text, c.want) << c.jobDir << " + " << c.path;
  }
}

class WriteSafeFileTest : public testing::Test {
 protected:
  std::string read(std::string_view rel) {
    Result<std::string> bytes = platform::readFile(paths::join(dir.path(), rel));
    return bytes ? *bytes : "<" + bytes.error().text + ">";
  }
  TempDir dir;
};

TEST_F(WriteSafeFileTest, WritesDecodedBytesCreatingDirectories) {
  ASSERT_TRUE(writeSafeFile(dir.path(), "sub/dir/file.txt", "aGVsbG8=").has_value());
  EXPECT_EQ(read("sub\\dir\\file.txt"), "hello");

  // Line breaks inside the base64 text are skipped; empty content gives an empty file.
  ASSERT_TRUE(writeSafeFile(dir.path(), "wrapped", "aGVs\r\nbG8=\n").has_value());
  EXPECT_EQ(read("wrapped"), "hello");
  ASSERT_TRUE(writeSafeFile(dir.path(), "empty", "").has_value());
  EXPECT_EQ(read("empty"), "");

  // A later file of the same path replaces the earlier one, shorter content included.
  ASSERT_TRUE(writeSafeFile(dir.path(), "sub\\dir\\file.txt", "YQ==").has_value());
  EXPECT_EQ(read("sub/dir/file.txt"), "a");
}

TEST_F(WriteSafeFileTest, WritesNothingForRefusedPathsOrBadContent) {
  struct Case {
    std::string path;
    std::string content;
    std::string error;
  };
  const Case cases[] = {
      {"../outside", "YQ==", std::string(kUnsafe)},
      {"..data", "YQ==", std::string(kEscapes)},
      {"bad/b64", "aGVs*G8=", "illegal base64 data at input byte 4"},
      {"bad/b64", "Y!==", "illegal base64 data at input byte 1"},
  };
  for (const Case& c : cases) {
    Result<void> got = writeSafeFile(dir.path(), c.path, c.content);
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error().text, c.error) << c.path;
  }
  std::set<std::string> seen;
  platform::walkTree(dir.path(), [&](const platform::WalkEntry& e) { seen.insert(e.path); });
  EXPECT_EQ(seen, std::set<std::string>{dir.path()}) << "nothing may be created";
}

TEST_F(WriteSafeFileTest, FailsWithTheFileSystemsTextOnADirectory) {
  ASSERT_TRUE(writeSafeFile(dir.path(), "a/b", "YQ==").has_value());
  Result<void> got = writeSafeFile(dir.path(), "a", "YQ==");
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(got.error().text.empty());
}

// Names that Windows would otherwise read as devices or trim are ordinary files inside the job
// directory.
TEST_F(WriteSafeFileTest, DeviceNamesAndTrailingDotsAreOrdinaryFiles) {
  if (standins::isWindowsBuild()) {
    GTEST_SKIP() << "under Wine, writing or listing such names does not return";
  }
  const std::string names[] = {"CON", "nul.txt", "x."};
  for (const std::string& name : names) {
    ASSERT_TRUE(writeSafeFile(dir.path(), name, "eA==").has_value()) << name;
  }
  std::set<std::string> seen;
  platform::walkTree(dir.path(), [&](const platform::WalkEntry& e) {
    if (e.path != dir.path()) seen.insert(paths::baseName(e.path));
  });
  EXPECT_EQ(seen, (std::set<std::string>{"CON", "nul.txt", "x."}));
}

}  // namespace
}  // namespace ostrel
