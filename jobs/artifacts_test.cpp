#include "jobs/artifacts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/paths.h"
#include "base/text.h"
#include "platform/fs.h"
#include "platform/media_types.h"
#include "tests/support/scratch_mount.h"
#include "tests/support/standins.h"
#include "tests/support/temp_dir.h"

namespace ostrel {
namespace {

namespace stdfs = std::filesystem;

TEST(ArtifactMediaType, ExtensionIsTakenFromTheLastElementOnly) {
  struct Case {
    std::string name;
    std::string extension;
  };
  const Case cases[] = {
      {"sub/dir/Report.PDF", ".PDF"},
      {"Data.JSON", ".JSON"},
      {"readme", ""},
      {"docs.old/readme", ""},
      {"docs.old\\readme", ""},
      {"ends.", "."},
      {"a.tar.gz", ".gz"},
      {".profile", ".profile"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(artifactExtension(c.name), c.extension) << c.name;
}

TEST(ArtifactMediaType, BuiltinTableAndFallback) {
  struct Case {
    std::string name;
    std::string type;
  };
  const Case cases[] = {
      {"a.avif", "image/avif"},
      {"a.css", "text/css; charset=utf-8"},
      {"a.gif", "image/gif"},
      {"a.htm", "text/html; charset=utf-8"},
      {"a.html", "text/html; charset=utf-8"},
      {"a.jpeg", "image/jpeg"},
      {"a.jpg", "image/jpeg"},
      {"a.js", "text/javascript; charset=utf-8"},
      {"Data.JSON", "application/json"},
      {"a.mjs", "text/javascript; charset=utf-8"},
      {"sub/dir/Report.PDF", "application/pdf"},
      {"a.png", "image/png"},
      {"image.svg", "image/svg+xml"},
      {"a.wasm", "application/wasm"},
      {"a.webp", "image/webp"},
      {"a.xml", "text/xml; charset=utf-8"},
      {"readme", "application/octet-stream"},
      {"docs.old/readme", "application/octet-stream"},
      {"ends.", "application/octet-stream"},
      {"a.unknownext", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    std::string ext = text::toLowerAscii(artifactExtension(c.name));
    // A type the system registers takes the place of the built-in row.
    std::optional<std::string> registered =
        ext.empty() ? std::nullopt : platform::systemMediaType(ext);
    std::string want = registered && !registered->empty() ? *registered : c.type;
    EXPECT_EQ(artifactMediaType(c.name), want) << c.name;
  }
  EXPECT_EQ(builtinMediaType(".PDF"), "");  // the table is keyed by lower-case extensions
}

struct Upload {
  std::string name;
  std::string mediaType;
  bool operator==(const Upload&) const = default;
};

class CollectArtifactsTest : public testing::Test {
 protected:
  std::string root() const { return dir.file("artifacts"); }

  void put(std::string_view rel, std::string_view bytes = "x") {
    std::string path = paths::join(root(), rel);
    ASSERT_TRUE(platform::createDirectories(paths::join(path, "..")).has_value()) << rel;
    ASSERT_TRUE(platform::writeFile(path, bytes).has_value()) << rel;
  }

  void putSized(std::string_view rel, std::uintmax_t size) {
    put(rel, "");
    stdfs::resize_file(dir.file("artifacts/" + std::string(rel)), size);
  }

  // Collects with a fake upload that reads the file (as the real one does) and fails for the
  // names in `failing`.
  Result<void> collect(const std::set<std::string>& failing = {}) {
    return collectArtifacts(root(),
                            [&](std::string_view name, std::string_view type,
                                platform::ReadableFile& file) -> Result<void> {
                              std::string bytes;
                              auto read = file.readBlocks(4096, [&](std::string_view block) {
                                bytes.append(block);
                                return true;
                              });
                              if (!read) return fail(read.error());
                              contents[std::string(name)] = bytes;
                              attempts.push_back({std::string(name), std::string(type)});
                              if (failing.contains(std::string(name)))
                                return fail("artifact HTTP 500: " + std::string(name));
                              uploaded.push_back(std::string(name));
                              return {};
                            });
  }

  static std::string numbered(int i) {
    return std::string("f") + static_cast<char>('0' + i / 10) + static_cast<char>('0' + i % 10);
  }

  TempDir dir;
  std::vector<Upload> attempts;
  std::vector<std::string> uploaded;
  std::map<std::string, std::string> contents;
};

TEST_F(CollectArtifactsTest, UploadsInByteOrderWithRelativeSlashNames) {
  for (const char* rel : {"a.txt", "b.txt", "Z.txt", "b/inner.json", "sub/dir/Report.PDF",
                          "docs.old/readme", "empty"}) {
    put(rel);
  }
  ASSERT_TRUE(collect().has_value());
  EXPECT_EQ(uploaded, (std::vector<std::string>{"Z.txt", "a.txt", "b/inner.json", "b.txt",
                                                "docs.old/readme", "empty", "sub/dir/Report.PDF"}));
  EXPECT_EQ(attempts[6].mediaType, artifactMediaType("Report.PDF"));
}

TEST_F(CollectArtifactsTest, NoDirectoryEmptyDirectoryOrAFile) {
  EXPECT_TRUE(collect().has_value());  // no artifacts directory at all
  ASSERT_TRUE(platform::createDirectories(root()).has_value());
  EXPECT_TRUE(collect().has_value());
  EXPECT_TRUE(uploaded.empty());

  ASSERT_TRUE(platform::removeAll(root()).has_value());
  ASSERT_TRUE(platform::writeFile(root(), "not a directory").has_value());
  Result<void> got = collect();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "artifacts path is not a directory");
}

TEST_F(CollectArtifactsTest, TwentySuccessfulUploadsAtMost) {
  for (int i = 0; i < 25; ++i) put(numbered(i));
  putSized("zz-big.bin", kMaxArtifactBytes + 1);  // over the size limit, but after the 20th
  ASSERT_TRUE(collect().has_value());
  std::vector<std::string> want;
  for (int i = 0; i < 20; ++i) want.push_back(numbered(i));
  EXPECT_EQ(uploaded, want);
}

TEST_F(CollectArtifactsTest, FailedUploadsDoNotCountAndTheFirstErrorIsKept) {
  for (int i = 0; i < 25; ++i) put(numbered(i));
  Result<void> got = collect({"f01", "f05", "f07"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "artifact HTTP 500: f01");
  EXPECT_EQ(attempts.size(), 23u);
  EXPECT_EQ(uploaded.size(), 20u);
  EXPECT_EQ(uploaded.back(), "f22");
}

TEST_F(CollectArtifactsTest, TwentyFailedUploadsEndTheAttempts) {
  // 60 files, every upload refused but f05's and f50's: the 20th failure is f20, after which
  // nothing is tried, not even f50; the oversized file is no candidate and is not counted.
  std::set<std::string> failing;
  for (int i = 0; i < 60; ++i) {
    put(numbered(i));
    if (i != 5 && i != 50) failing.insert(numbered(i));
  }
  putSized("f33-big.bin", kMaxArtifactBytes + 1);
  Result<void> got = collect(failing);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "artifact HTTP 500: f00; 20 uploads failed, 39 files not tried");
  EXPECT_EQ(attempts.size(), 21u);
  EXPECT_EQ(attempts.back().name, "f20");
  EXPECT_EQ(uploaded, std::vector<std::string>{"f05"});

  // Exactly 20 failures with nothing left: the first error alone.
  attempts.clear();
  uploaded.clear();
  ASSERT_TRUE(platform::removeAll(root()).has_value());
  failing.clear();
  for (int i = 0; i < 20; ++i) {
    put(numbered(i));
    failing.insert(numbered(i));
  }
  got = collect(failing);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "artifact HTTP 500: f00");
  EXPECT_EQ(attempts.size(), 20u);
}

// A disk the script mounted inside artifacts is not walked, and one mounted as artifacts itself is
// not collected at all; what lies on the job's own file system still goes up.
TEST_F(CollectArtifactsTest, MountedFileSystemsAreNotCollected) {
  put("a.txt");
  put("disk/keep");
  test::ScratchMount inside(dir.file("artifacts/disk"));
  if (!inside.mounted()) GTEST_SKIP() << inside.why();
  put("disk/secret.txt");
  Result<void> got = collect();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text,
            "walk " + dir.file("artifacts/disk") + ": another file system is mounted there");
  EXPECT_EQ(uploaded, std::vector<std::string>{"a.txt"});

  uploaded.clear();
  test::ScratchMount whole(root());
  ASSERT_TRUE(whole.mounted()) << whole.why();
  put("on-the-disk.txt");
  got = collect();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "artifacts path is on another file system");
  EXPECT_TRUE(uploaded.empty());
}

TEST_F(CollectArtifactsTest, TenMiBIsTheLargestFileTaken) {
  putSized("exact.bin", kMaxArtifactBytes);
  putSized("logs/big.bin", kMaxArtifactBytes + 1);
  put("logs/small.txt");
  Result<void> got = collect();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "artifact big.bin exceeds 10 MiB");
  EXPECT_EQ(uploaded, (std::vector<std::string>{"exact.bin", "logs/small.txt"}));
}

TEST_F(CollectArtifactsTest, LinksAreNeitherFollowedNorUploaded) {
  put("a.txt");
  TempDir outside;
  ASSERT_TRUE(platform::writeFile(outside.file("secret.txt"), "s").has_value());
  std::error_code ec;
  stdfs::create_symlink(outside.file("secret.txt"), dir.file("artifacts/file-link"), ec);
  if (!ec) stdfs::create_directory_symlink(outside.path(), dir.file("artifacts/dir-link"), ec);
  if (ec) GTEST_SKIP() << "cannot create links here: " << ec.message();
  ASSERT_TRUE(collect().has_value());
  EXPECT_EQ(uploaded, std::vector<std::string>{"a.txt"});
}

TEST_F(CollectArtifactsTest, UnreadableEntriesAreRecordedAndSkipped) {
  putSized("a-big.bin", kMaxArtifactBytes + 1);
  put("b-unreadable.txt");
  put("c-locked/inner.txt");
  put("d.txt");
  std::error_code ec;
  stdfs::permissions(dir.file("artifacts/b-unreadable.txt"), stdfs::perms::none,
                     stdfs::perm_options::replace, ec);
  stdfs::permissions(dir.file("artifacts/c-locked"), stdfs::perms::none,
                     stdfs::perm_options::replace, ec);
  if (std::ifstream(dir.file("artifacts/b-unreadable.txt")).is_open()) {
    GTEST_SKIP() << "permissions do not keep this user out";
  }
  Result<void> got = collect();
  stdfs::permissions(dir.file("artifacts/c-locked"), stdfs::perms::owner_all,
                     stdfs::perm_options::replace, ec);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "artifact a-big.bin exceeds 10 MiB");  // the first problem wins
  EXPECT_EQ(uploaded, std::vector<std::string>{"d.txt"});
}

// A POSIX name may hold what a Windows-form path reads as separators or a drive: such an entry
// is skipped with a warning (a directory with everything in it), and never reopened by a path
// that leads somewhere else.
TEST_F(CollectArtifactsTest, NamesWindowsCannotHoldAreSkippedAndNeverLeaveTheDirectory) {
  if (standins::isWindowsBuild()) GTEST_SKIP() << "Windows names cannot hold these characters";
  ASSERT_TRUE(platform::writeFile(dir.file("secret.txt"), "secret").has_value());
  put("a.txt", "a");
  put("x/y.txt", "inner");
  put("z.txt", "z");
  auto raw = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(root() + "/" + name) << bytes;
  };
  raw("..\\secret.txt", "planted");
  raw("x\\y.txt", "look-alike");
  raw("c:d", "drive");
  raw("new\nline", "control");
  ASSERT_TRUE(stdfs::create_directory(root() + "/sub\\dir"));
  raw("sub\\dir/inside.txt", "hidden");
  Result<void> got = collect();
  EXPECT_EQ(uploaded, (std::vector<std::string>{"a.txt", "x/y.txt", "z.txt"}));
  EXPECT_EQ(contents["x/y.txt"], "inner");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "artifact ..\\secret.txt skipped: name not allowed on Windows");

  // Only the first problem is returned; each name is refused by itself.
  for (const char* name : {"x\\y.txt", "c:d", "new\nline", "sub\\dir"}) {
    TempDir single;
    ASSERT_TRUE(stdfs::create_directory(single.path() + "/artifacts"));
    std::ofstream(single.path() + "/artifacts/" + name) << "x";
    std::vector<std::string> names;
    Result<void> one = collectArtifacts(
        single.path() + "/artifacts",
        [&](std::string_view n, std::string_view, platform::ReadableFile&) -> Result<void> {
          names.emplace_back(n);
          return {};
        });
    EXPECT_TRUE(names.empty()) << name;
    ASSERT_FALSE(one.has_value()) << name;
    std::string shown = name;
    for (char& c : shown) {
      if (c == '\n') c = '?';
    }
    EXPECT_EQ(one.error().text, "artifact " + shown + " skipped: name not allowed on Windows");
  }
}

}  // namespace
}  // namespace ostrel
