/*
 * Tests of the portable file layer against a real file system: exact byte round trips, reading by
 * prefix and by block, refusing pipes, links and directories where a regular file is wanted, error
 * texts that name the path and tell "missing" apart, creation and owner-only modes, removal and
 * walks that never follow links and stop at a mount, a held work directory, and the private work
 * directory's checks. Each test builds its own tree under a TempDir. The helpers open through
 * openReadableFile before reading, believe a link only when lstatPath sees one, and turn a walk
 * into relative names in the order visited. Several tests skip where the system refuses links,
 * mounts, ownership changes or keeps no DACL.
 */
#include "platform/fs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/paths.h"
#include "platform/fs_test_support.h"
#include "platform/platform_test_util.h"
#include "tests/support/scratch_mount.h"
#include "tests/support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace ostrel::platform {
namespace {

using testing::kWindows;

// openReadableFile, then at most `limit` bytes from its start (readPrefix), or every block
// (readBlocks): how the agent reads a file someone else may have put in place.
Result<std::string> readFilePrefix(std::string_view path, std::size_t limit) {
  // An open failure comes back unchanged, so readPrefix only ever runs on a file that opened.
  auto file = openReadableFile(path);
  if (!file) return fail(file.error());
  return readPrefix(*file, limit);
}
Result<void> readFileBlocks(std::string_view path, std::size_t blockSize,
                            const std::function<bool(std::string_view)>& consume) {
  auto file = openReadableFile(path);
  if (!file) return fail(file.error());
  // The callback returns false to stop early; the stopAfterFirst case checks that no block
  // follows.
  return file->readBlocks(blockSize, consume);
}

// A link to a directory, or false when the system refuses to make one (Windows without the
// privilege or developer mode).
bool makeDirectoryLink(const std::string& target, const std::string& link) {
#ifdef _WIN32
  // Some systems (Wine among them) report success and make nothing: believe only what is there.
  std::wstring wideTarget(target.begin(), target.end());
  // Widening one char to one wide unit gives the right path only when every char is ASCII.
  std::wstring wideLink(link.begin(), link.end());
  ::CreateSymbolicLinkW(
      wideLink.c_str(), wideTarget.c_str(),
      SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
#else
  ::symlink(nativePath(target).c_str(), nativePath(link).c_str());
#endif
  // The create call's result is ignored on both systems; only a Link seen by lstatPath counts, so
  // a refused or silently dropped link gives false.
  auto info = lstatPath(link);
  return info && info->type == FileType::Link;
}

// Each entry's path is made relative to `root`, so the root itself shows as "."; a path
// paths::relative can't relate keeps a "?" prefix so it stands out in a failed comparison. `all`,
// when given, also collects the full entries.
std::vector<std::string> walkedNames(const std::string& root,
                                     std::vector<WalkEntry>* all = nullptr) {
  std::vector<std::string> names;
  walkTree(root, [&](const WalkEntry& entry) {
    auto rel = paths::relative(root, entry.path);
    names.push_back(rel ? *rel : "?" + entry.path);
    if (all != nullptr) all->push_back(entry);
  });
  return names;
}

TEST(Files, WriteAndReadBackExactBytes) {
  TempDir dir;
  const std::string path = dir.file("data.bin");
  // The (pointer, length) constructor keeps the embedded NUL that a plain literal would stop at;
  // NUL, CR LF and 0xff together show no text-mode translation and no cut at a NUL.
  const std::string bytes("a\0b\r\nc\xff", 7);
  ASSERT_TRUE(writeFile(path, "a much longer first content that must not survive"));
  // This content is shorter than the first, so reading back exactly `bytes` shows the old tail was
  // cut off, not left behind.
  ASSERT_TRUE(writeFile(path, bytes));  // truncates
  auto read = readFile(path);
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(*read, bytes);
  // A limit of 3 gives "a\0b"; a limit of 1000, past the 7 bytes, gives the whole file and nothing
  // more.
  auto prefix = readFilePrefix(path, 3);
  ASSERT_TRUE(prefix);
  EXPECT_EQ(*prefix, bytes.substr(0, 3));
  auto whole = readFilePrefix(path, 1000);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, bytes);
  // An empty file reads as "" rather than failing: value_or would show "?" on an error.
  ASSERT_TRUE(writeFile(path, ""));
  EXPECT_EQ(readFile(path).value_or("?"), "");
  auto info = statPath(path);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->type, FileType::Regular);
  EXPECT_EQ(info->size, 0);
}

#ifdef _WIN32
// An existing hidden or system file is rewritten like any other (and keeps its attributes).
TEST(Files, HiddenAndSystemFilesAreRewritten) {
  TempDir dir;
  struct Case {
    const char* name;
    DWORD attributes;
  };
  for (const Case& c :
       {Case{"hidden", FILE_ATTRIBUTE_HIDDEN}, Case{"system", FILE_ATTRIBUTE_SYSTEM},
        Case{"both", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM}}) {
    // Each case rewrites a file carrying that attribute and then checks the bits are still set.
    const DWORD attributes = c.attributes;
    const std::string path = dir.file(c.name);
    std::wstring wide(path.begin(), path.end());
    ASSERT_TRUE(writeFile(path, "old content, longer"));
    ASSERT_TRUE(::SetFileAttributesW(wide.c_str(), attributes));
    auto written = writeFile(path, "new");
    ASSERT_TRUE(written) << attributes << ": " << written.error().text;
    EXPECT_EQ(readFile(path).value_or("?"), "new") << attributes;
    // Masking with the case's own bits ignores any other attribute a write may add.
    EXPECT_EQ(::GetFileAttributesW(wide.c_str()) & attributes, attributes) << attributes;
  }
}
#endif

TEST(Files, ReadFileBlocksGivesFullBlocksAndRefusesWhatIsNotAFile) {
  TempDir dir;
  const std::string path = dir.file("data.bin");
  ASSERT_TRUE(writeFile(path, "abcdefgh"));
  struct Case {
    std::size_t block;
    bool stopAfterFirst;
    std::vector<std::string> want;
  };
  // The 8 bytes in blocks of 3 end on a short block of 2; 4 divides evenly and gives no empty
  // block after; 100 gives one block; stopping after the first leaves the rest unread.
  const Case cases[] = {
      {3, false, {"abc", "def", "gh"}},
      {4, false, {"abcd", "efgh"}},
      {100, false, {"abcdefgh"}},
      {3, true, {"abc"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    auto read = readFileBlocks(path, c.block, [&](std::string_view block) {
      got.emplace_back(block);
      return !c.stopAfterFirst;
    });
    ASSERT_TRUE(read) << c.block << ": " << read.error().text;
    EXPECT_EQ(got, c.want) << "block " << c.block;
  }
  ASSERT_TRUE(writeFile(dir.file("empty"), ""));
  // An empty file calls the callback zero times, not once with an empty block.
  int calls = 0;
  ASSERT_TRUE(
      readFileBlocks(dir.file("empty"), 3, [&](std::string_view) { return ++calls, true; }));
  EXPECT_EQ(calls, 0);
  // A directory path is refused as a file to read.
  EXPECT_FALSE(readFileBlocks(dir.path(), 3, [](std::string_view) { return true; }));
  auto missing = readFileBlocks(dir.file("gone"), 3, [](std::string_view) { return true; });
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().notFound());
#ifndef _WIN32
  // A pipe in place of a small file is refused at once, to read and to write.
  ASSERT_EQ(::mkfifo(nativePath(dir.file("fifo")).c_str(), 0600), 0);
  auto fifo = readFilePrefix(dir.file("fifo"), 4096);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().text, "read " + dir.file("fifo") + ": not a regular file");
  EXPECT_FALSE(writeFile(dir.file("fifo"), "x"));
  // A link put in place of a file is refused rather than followed.
  ASSERT_EQ(::symlink(nativePath(path).c_str(), nativePath(dir.file("link")).c_str()), 0);
  EXPECT_FALSE(readFileBlocks(dir.file("link"), 3, [](std::string_view) { return true; }));
#endif
}

TEST(Files, ErrorsNameThePathAndSayWhatIsMissing) {
  TempDir dir;
  ASSERT_TRUE(writeFile(dir.file("file"), "x"));
  struct Case {
    std::string path;
    bool notFound;
  };
  // A missing file and a missing parent both count as not found; "." exists but is a directory, so
  // it fails without being missing. Every error text must contain the path in native form.
  const Case cases[] = {
      {dir.file("missing"), true},
      {dir.file("missing-dir/file"), true},
      {dir.file("."), false},  // a directory can't be read as a file
  };
  for (const Case& c : cases) {
    auto read = readFile(c.path);
    ASSERT_FALSE(read) << c.path;
    EXPECT_EQ(read.error().notFound(), c.notFound) << read.error().text;
    EXPECT_NE(read.error().text.find(nativePath(c.path)), std::string::npos) << read.error().text;
  }
  if (!kWindows) {
    // On POSIX the whole text is fixed: the verb, the path as given, and the system's message.
    EXPECT_EQ(readFile(dir.file("missing")).error().text,
              "open " + dir.file("missing") + ": no such file or directory");
    // A file on the way is "not a directory", which also counts as missing.
    EXPECT_TRUE(readFile(dir.file("file/below")).error().notFound());
  }
  EXPECT_FALSE(writeFile(dir.file("missing-dir/file"), "x"));
  EXPECT_TRUE(statPath(dir.file("missing")).error().notFound());
}

TEST(Files, CreateDirectoriesMakesEveryAncestor) {
  TempDir dir;
  const std::string deep = dir.file("a/b/c");
  ASSERT_TRUE(createDirectories(deep));
  // Running it again on an existing tree succeeds, and so does a path with backslashes and a
  // trailing separator.
  ASSERT_TRUE(createDirectories(deep));                   // already there
  ASSERT_TRUE(createDirectories(dir.file("a\\b\\c\\")));  // either separator, trailing one too
  EXPECT_EQ(statPath(deep).value_or(FileInfo{}).type, FileType::Directory);
  ASSERT_TRUE(writeFile(dir.file("a/file"), "x"));
  // A file where a directory should be fails, both at the path itself and above a deeper one.
  EXPECT_FALSE(createDirectories(dir.file("a/file")));
  EXPECT_FALSE(createDirectories(dir.file("a/file/below")));
}

TEST(Files, ModesAreOwnerOnly) {
  if (kWindows) GTEST_SKIP() << "Windows files take the access rights of their directory";
#ifndef _WIN32
  TempDir dir;
  ASSERT_TRUE(createDirectories(dir.file("d/e")));
  ASSERT_TRUE(writeFile(dir.file("d/e/f"), "x"));
  // With the umask at 0 nothing narrows the modes, so the 0700 and 0600 below must come from the
  // modes chosen at creation; the old umask is restored before the checks.
  mode_t saved = ::umask(0);
  ASSERT_TRUE(createDirectories(dir.file("open/inner")));
  ASSERT_TRUE(writeFile(dir.file("open/inner/f"), "x"));
  ::umask(saved);
  for (const char* rel : {"d", "d/e", "open", "open/inner"}) {
    struct stat st;
    ASSERT_EQ(::stat(dir.file(rel).c_str(), &st), 0);
    // The 0777 mask compares only the permission bits, leaving out the file type.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << rel;
  }
  for (const char* rel : {"d/e/f", "open/inner/f"}) {
    struct stat st;
    ASSERT_EQ(::stat(dir.file(rel).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << rel;
  }
#endif
}

TEST(Files, ReservedLookingNamesAreOrdinaryFiles) {
  if (!kWindows) GTEST_SKIP() << "only Windows gives these names a meaning";
  TempDir dir;
  // Windows gives these names special meanings: a device name, a device name with an extension, a
  // trailing dot and a trailing space. Each must be written, read, walked and removed under its
  // exact name.
  for (const char* name : {"CON", "nul.txt", "x.", "trailing "}) {
    ASSERT_TRUE(writeFile(paths::join(dir.path(), name), name)) << name;
    EXPECT_EQ(readFile(paths::join(dir.path(), name)).value_or("?"), name);
  }
  // Byte order: 'C' (0x43) sorts before 'n' (0x6e), 't' (0x74) and 'x' (0x78); the root "." comes
  // first.
  EXPECT_EQ(walkedNames(dir.path()),
            (std::vector<std::string>{".", "CON", "nul.txt", "trailing ", "x."}));
  ASSERT_TRUE(removeAll(dir.path()));
  EXPECT_TRUE(lstatPath(dir.path()).error().notFound());
}

TEST(RemoveAll, RemovesATreeButNeverFollowsLinks) {
  TempDir dir;
  ASSERT_TRUE(createDirectories(dir.file("outside")));
  ASSERT_TRUE(writeFile(dir.file("outside/keep.txt"), "keep"));
  ASSERT_TRUE(createDirectories(dir.file("tree/sub/deeper")));
  ASSERT_TRUE(writeFile(dir.file("tree/a.txt"), "a"));
  ASSERT_TRUE(writeFile(dir.file("tree/sub/deeper/b.txt"), "b"));
  // Windows may refuse to make the link; POSIX must succeed.
  bool linked = makeDirectoryLink(dir.file("outside"), dir.file("tree/sub/link"));
  if (!kWindows) {
    ASSERT_TRUE(linked);
  }

  // keep.txt surviving shows the link inside the tree was removed as a link and its target was
  // never emptied.
  ASSERT_TRUE(removeAll(dir.file("tree")));
  EXPECT_TRUE(lstatPath(dir.file("tree")).error().notFound());
  EXPECT_EQ(readFile(dir.file("outside/keep.txt")).value_or("?"), "keep");
  // A root that is already gone, or whose parent is missing, counts as removed.
  EXPECT_TRUE(removeAll(dir.file("tree")));  // missing is fine
  EXPECT_TRUE(removeAll(dir.file("no/such/path")));
  // The skip comes last so the rest still ran; without the link the test is reported as skipped.
  if (!linked) GTEST_SKIP() << "this system refused to make a directory link";
}

TEST(RemoveAll, ALinkAsTheRootIsRemovedItself) {
  TempDir dir;
  ASSERT_TRUE(createDirectories(dir.file("target")));
  ASSERT_TRUE(writeFile(dir.file("target/keep.txt"), "keep"));
  if (!makeDirectoryLink(dir.file("target"), dir.file("link"))) {
    GTEST_SKIP() << "this system refused to make a directory link";
  }
  // lstatPath sees the link itself while statPath follows it to the directory, so the root really
  // is a link to a directory before removal.
  EXPECT_EQ(lstatPath(dir.file("link")).value_or(FileInfo{}).type, FileType::Link);
  EXPECT_EQ(statPath(dir.file("link")).value_or(FileInfo{}).type, FileType::Directory);
  ASSERT_TRUE(removeAll(dir.file("link")));
  EXPECT_TRUE(lstatPath(dir.file("link")).error().notFound());
  EXPECT_EQ(readFile(dir.file("target/keep.txt")).value_or("?"), "keep");
}

// A file system mounted inside a tree (a repair script mounting a disk in its job directory) is
// neither emptied by a removal nor walked; the rest of the tree is.
TEST(OneFileSystem, RemovalAndWalkDoNotEnterAMount) {
  TempDir dir;
  ASSERT_TRUE(createDirectories(dir.file("job/artifacts/disk")));
  ASSERT_TRUE(writeFile(dir.file("job/artifacts/a.txt"), "a"));
  const std::string disk = dir.file("job/artifacts/disk");
  // Mounts a scratch file system at `disk`; where that can't be done, the skip gives the reason.
  test::ScratchMount mount(disk);
  if (!mount.mounted()) GTEST_SKIP() << mount.why();
  ASSERT_TRUE(writeFile(dir.file("job/artifacts/disk/precious"), "p"));
  // Each value_or fallback is the opposite of what is expected, so an error fails the check; the
  // mount point counts as mounted and its parent does not.
  EXPECT_EQ(isMountedHere(disk).value_or(false), true);
  EXPECT_EQ(isMountedHere(dir.file("job/artifacts")).value_or(true), false);

  std::vector<WalkEntry> entries;
  // "disk" is listed but not entered: precious never appears, and its entry carries the error
  // below.
  EXPECT_EQ(walkedNames(dir.file("job/artifacts"), &entries),
            (std::vector<std::string>{".", "a.txt", "disk"}));
  ASSERT_EQ(entries.size(), 3u);
  ASSERT_TRUE(entries[2].error.has_value());
  EXPECT_EQ(entries[2].error->text, "walk " + disk + ": another file system is mounted there");

  const std::string refusal = "remove " + disk + ": another file system is mounted there";
  // The TempDir root is held, so removeAllIn(*held, "job") and removeAll by path reach the same
  // tree.
  auto held = holdDirectory(dir.path());
  ASSERT_TRUE(held) << held.error().text;
  for (int viaHandle = 0; viaHandle < 2; ++viaHandle) {
    // b.txt is written again each round because the round before removed it.
    ASSERT_TRUE(writeFile(dir.file("job/b.txt"), "b"));
    auto removed = viaHandle ? removeAllIn(*held, "job") : removeAll(dir.file("job"));
    ASSERT_FALSE(removed) << viaHandle;
    EXPECT_EQ(removed.error().text, refusal) << viaHandle;
    EXPECT_EQ(readFile(dir.file("job/artifacts/disk/precious")).value_or(""), "p") << viaHandle;
    // b.txt is gone even though the removal failed, so everything outside the mount was removed
    // before the refusal was returned.
    EXPECT_TRUE(lstatPath(dir.file("job/b.txt")).error().notFound()) << viaHandle;
  }
}

// The work directory held open: job directories are made and removed through it, and on Windows
// nobody can rename or delete it meanwhile.
TEST(HeldDirectory, MakesAndRemovesEntriesAndCannotBeSwapped) {
  TempDir dir;
  const std::string work = dir.file("work");
  {
    // The work directory is created here, so it is held and not marked repaired.
    auto held = holdPrivateDirectory(work);
    ASSERT_TRUE(held) << held.error().text;
    ASSERT_TRUE(held->held());
    EXPECT_FALSE(held->repaired());
    // The streamed text is evaluated only when the assertion fails, which runs a second attempt
    // just to show its error.
    ASSERT_TRUE(createDirectoryIn(*held, "job1")) << createDirectoryIn(*held, "job1").error().text;
    ASSERT_TRUE(createDirectoryIn(*held, "job1"));  // already there
    ASSERT_TRUE(createDirectories(dir.file("work/job1/sub")));
    ASSERT_TRUE(writeFile(dir.file("work/job1/sub/x"), "x"));
    ASSERT_TRUE(writeFile(dir.file("work/file"), "f"));
    // A regular file already named "file" is not taken for an existing directory.
    auto onFile = createDirectoryIn(*held, "file");
    ASSERT_FALSE(onFile);
    ASSERT_TRUE(removeAllIn(*held, "job1"));
    EXPECT_TRUE(lstatPath(dir.file("work/job1")).error().notFound());
    EXPECT_TRUE(removeAllIn(*held, "job1"));  // missing is fine
#ifdef _WIN32
    std::wstring from(work.begin(), work.end());
    std::wstring to = from + L"-moved";
    // While the handle is open, the directory can be neither renamed nor removed by path.
    EXPECT_FALSE(::MoveFileExW(from.c_str(), to.c_str(), 0)) << "renamed while held";
    EXPECT_FALSE(::RemoveDirectoryW(from.c_str())) << "removed while held";
#endif
  }
  // Nothing could be created: nothing is held, and the calls work by path (and fail there).
  ASSERT_TRUE(writeFile(dir.file("blocker"), "x"));
  // "blocker" is a file, so nothing can be made below it; the call still succeeds but holds
  // nothing, and a later creation by path fails.
  auto none = holdPrivateDirectory(dir.file("blocker/work"));
  ASSERT_TRUE(none) << none.error().text;
  EXPECT_FALSE(none->held());
  EXPECT_FALSE(createDirectoryIn(*none, "job1"));
#ifndef _WIN32
  // An existing directory that let others in is narrowed, and says so.
  ASSERT_EQ(::mkdir(dir.file("open").c_str(), 0777), 0);
  ASSERT_EQ(::chmod(dir.file("open").c_str(), 0777), 0);
  auto repaired = holdPrivateDirectory(dir.file("open"));
  ASSERT_TRUE(repaired);
  EXPECT_TRUE(repaired->repaired());
#endif
}

TEST(WalkTree, ByteOrderDepthFirstWithoutFollowingLinks) {
  TempDir dir;
  const std::string root = dir.file("root");
  // Names chosen to test byte order: 'Z' (0x5A) < '_' (0x5F) < 'a' (0x61), and "a-" < "a.txt"
  // because '-' (0x2D) < '.' (0x2E). b's entries come right after b and before "b.txt", which
  // shows the walk is depth first.
  for (const char* rel : {"a.txt", "Z.txt", "b.txt", "b/inner.txt", "b/c/x", "a-", "_"}) {
    std::string path = paths::join(root, rel);
    // The joined ".." names the file's parent, which is created first.
    ASSERT_TRUE(createDirectories(paths::join(path, "..")));
    ASSERT_TRUE(writeFile(path, rel));
  }
  ASSERT_TRUE(createDirectories(paths::join(root, "empty")));
  ASSERT_TRUE(createDirectories(dir.file("elsewhere")));
  ASSERT_TRUE(writeFile(dir.file("elsewhere/hidden.txt"), "x"));
  // The link leads to "elsewhere", whose hidden.txt must never appear in the walk.
  bool linked = makeDirectoryLink(dir.file("elsewhere"), paths::join(root, "link"));

  std::vector<WalkEntry> entries;
  std::vector<std::string> names = walkedNames(root, &entries);
  std::vector<std::string> expected = {
      ".", "Z.txt", "_", "a-", "a.txt", "b", "b\\c", "b\\c\\x", "b\\inner.txt", "b.txt", "empty"};
  if (linked) expected.push_back("link");
  EXPECT_EQ(names, expected);
  for (const WalkEntry& entry : entries) {
    EXPECT_FALSE(entry.error) << entry.path << ": " << entry.error->text;
    std::string name = paths::baseName(entry.path);
    // The expected type is picked by base name; the root is a directory.
    if (name == "b" || name == "c" || name == "empty" || entry.path == root) {
      EXPECT_EQ(entry.info.type, FileType::Directory) << entry.path;
    } else if (name == "link") {
      EXPECT_EQ(entry.info.type, FileType::Link) << entry.path;
    } else {
      EXPECT_EQ(entry.info.type, FileType::Regular) << entry.path;
    }
  }
  // entries[1] is "Z.txt", and each file holds its own relative name, so its size is 5.
  EXPECT_EQ(entries[1].info.size, 5);  // "Z.txt"
}

// The 7-byte blocks make longer files take several reads; an error comes back as text so a failed
// comparison shows it.
std::string readAll(ReadableFile& file) {
  std::string bytes;
  auto read = file.readBlocks(7, [&](std::string_view block) {
    bytes.append(block);
    return true;
  });
  return read ? bytes : "error: " + read.error().text;
}

// Each entry is opened where the walk listed it, by its name as listed: a directory renamed away
// after it was listed, with another put in its place, is still the one walked; a link is refused.
TEST(WalkTree, EntriesAreOpenedWhereTheyWereListed) {
  TempDir dir;
  const std::string root = dir.file("root");
  ASSERT_TRUE(createDirectories(paths::join(root, "sub")));
  ASSERT_TRUE(writeFile(paths::join(root, "a.txt"), "a"));
  ASSERT_TRUE(writeFile(paths::join(root, "sub\\b.txt"), "listed b"));
  ASSERT_TRUE(createDirectories(dir.file("outside")));
  ASSERT_TRUE(writeFile(dir.file("outside/b.txt"), "outside"));
  bool linked = makeDirectoryLink(dir.file("outside"), paths::join(root, "link"));
  if (!kWindows) {
    // A POSIX name may hold "\\": it is its directory's entry, not a path.
    std::ofstream(nativePath(root) + "/..\\..\\outside\\b.txt") << "x";
  }
  std::map<std::string, std::string> read;
  std::vector<std::string> linkErrors;
  walkTree(root, [&](const WalkEntry& entry) {
    // The callback sees "sub" before its children, so renaming it away here and making an impostor
    // at its path shows which directory the walk continues in: the expected "listed b" means the
    // renamed one.
    if (entry.depth == 1 && entry.name == "sub") {
      std::filesystem::rename(nativePath(entry.path), nativePath(dir.file("moved")));
      ASSERT_TRUE(createDirectories(entry.path));
      ASSERT_TRUE(writeFile(paths::join(entry.path, "b.txt"), "impostor"));
    }
    // A link entry is refused by openWalkedFile instead of being followed.
    if (entry.info.type == FileType::Link) {
      auto file = openWalkedFile(entry);
      EXPECT_FALSE(file) << entry.name;
    }
    if (entry.info.type != FileType::Regular) return;
    auto file = openWalkedFile(entry);
    ASSERT_TRUE(file) << entry.name << ": " << file.error().text;
    // The opened file's size must match what the walk reported for the entry.
    EXPECT_EQ(file->size(), entry.info.size) << entry.name;
    read[entry.name] = readAll(*file);
  });
  std::map<std::string, std::string> want = {{"a.txt", "a"}, {"b.txt", "listed b"}};
  if (!kWindows) want["..\\..\\outside\\b.txt"] = "x";
  EXPECT_EQ(read, want);
  if (!linked) GTEST_SKIP() << "this system refused to make a directory link";
}

TEST(WalkTree, ProblemsAreReportedOnce) {
  TempDir dir;
  std::vector<WalkEntry> missing;
  // A missing root gives one entry that carries a not-found error, not an empty walk.
  walkTree(dir.file("missing"), [&](const WalkEntry& e) { missing.push_back(e); });
  ASSERT_EQ(missing.size(), 1u);
  ASSERT_TRUE(missing[0].error);
  EXPECT_TRUE(missing[0].error->notFound());

  ASSERT_TRUE(writeFile(dir.file("file"), "abc"));
  std::vector<WalkEntry> file;
  // A file as the root gives one entry, the file itself with its size.
  walkTree(dir.file("file"), [&](const WalkEntry& e) { file.push_back(e); });
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0].info.type, FileType::Regular);
  EXPECT_EQ(file[0].info.size, 3);

#ifndef _WIN32
  // Root gets past the permission bits, so the locked directory would be listed.
  if (::geteuid() == 0) GTEST_SKIP() << "root can list any directory";
  ASSERT_TRUE(createDirectories(dir.file("tree/locked")));
  ASSERT_TRUE(writeFile(dir.file("tree/locked/secret"), "x"));
  ASSERT_TRUE(writeFile(dir.file("tree/after"), "x"));
  // Mode 0 makes "locked" unlistable; its mode is restored right after the walk, before any
  // assertion can return early.
  ASSERT_EQ(::chmod(dir.file("tree/locked").c_str(), 0), 0);
  std::vector<WalkEntry> entries;
  std::vector<std::string> names = walkedNames(dir.file("tree"), &entries);
  ::chmod(dir.file("tree/locked").c_str(), 0700);
  EXPECT_EQ(names, (std::vector<std::string>{".", "after", "locked"}));
  ASSERT_EQ(entries.size(), 3u);
  // "locked" is reported once, with its error, and "secret" never appears.
  EXPECT_TRUE(entries[2].error);
#endif
}

#ifdef _WIN32
// The directory's owner and DACL as the system reports them, in the SDDL text form.
std::string securityText(const std::string& path) {
  // Any failure returns "?", which no expected SDDL text can match.
  std::wstring wide(path.begin(), path.end());
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return "?";
  }
  LPWSTR text = nullptr;
  std::string out = "?";
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
          &text, nullptr)) {
    out.assign(text, text + ::wcslen(text));
    ::LocalFree(text);
  }
  ::LocalFree(descriptor);
  return out;
}
#endif

// The work directory: created private, narrowed when it is the agent's own, refused when it is a
// link, a file, or someone else's.
TEST(PrivateDirectory, CreatedNarrowedOrRefused) {
  TempDir dir;
  const std::string made = dir.file("made/work");
  ASSERT_TRUE(ensurePrivateDirectory(made)) << ensurePrivateDirectory(made).error().text;
  EXPECT_EQ(lstatPath(made).value_or(FileInfo{}).type, FileType::Directory);
  ASSERT_TRUE(ensurePrivateDirectory(made));  // already there, and private
  ASSERT_TRUE(writeFile(dir.file("file"), "x"));
  auto file = ensurePrivateDirectory(dir.file("file"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().text, dir.file("file") + " is not a directory");
  if (makeDirectoryLink(dir.file("made"), dir.file("link"))) {
    auto link = ensurePrivateDirectory(dir.file("link"));
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().text, nativePath(dir.file("link")) + " is a link, not a directory");
  }
#ifdef _WIN32
  // Read back: protected (P), only SYSTEM, Administrators and this account, inherited below.
  // Wine keeps no access control list of its own: it maps what is set onto the Unix mode and
  // shows one made up from that, so there is nothing to read back.
  {
    PSECURITY_DESCRIPTOR probe = nullptr;
    // Probe: make a directory with a known protected DACL and read it back; if the text isn't
    // kept, there is nothing here to check and the test skips.
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
        L"D:P(A;OICI;FA;;;SY)", SDDL_REVISION_1, &probe, nullptr));
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, probe, FALSE};
    const std::string probePath = dir.file("probe");
    std::wstring wideProbe(probePath.begin(), probePath.end());
    bool made = ::CreateDirectoryW(wideProbe.c_str(), &attributes);
    ::LocalFree(probe);
    ASSERT_TRUE(made);
    if (securityText(probePath).find("D:P(A;OICI;FA;;;SY)") == std::string::npos) {
      GTEST_SKIP() << "this system does not keep a directory's DACL: " << securityText(probePath);
    }
  }
  std::string made_sddl = securityText(made);
  // A protected DACL that grants full access to SYSTEM and then to Administrators, inherited by
  // files and subdirectories.
  EXPECT_NE(made_sddl.find("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"), std::string::npos) << made_sddl;
  ASSERT_TRUE(createDirectories(dir.file("plain")));
  ASSERT_TRUE(ensurePrivateDirectory(dir.file("plain")));
  std::string plain = securityText(dir.file("plain"));
  EXPECT_NE(plain.find("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"), std::string::npos) << plain;
  ASSERT_TRUE(writeFile(dir.file("plain/job.cmd"), "x"));
  std::string child = securityText(dir.file("plain/job.cmd"));
  // "ID" marks an inherited entry: the new file took SYSTEM's entry from its directory.
  EXPECT_NE(child.find("(A;ID;FA;;;SY)"), std::string::npos) << child;
  // Someone else's directory: given to Everyone as its owner, where this system lets us.
  ASSERT_TRUE(createDirectories(dir.file("foreign")));
  const std::string foreignPath = dir.file("foreign");
  std::wstring foreign(foreignPath.begin(), foreignPath.end());
  PSID everyone = nullptr;
  // S-1-1-0 is the well-known Everyone SID, whose SDDL alias "WD" the check below looks for.
  ASSERT_TRUE(::ConvertStringSidToSidW(L"S-1-1-0", &everyone));
  DWORD set = ::SetNamedSecurityInfoW(foreign.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                      everyone, nullptr, nullptr, nullptr);
  ::LocalFree(everyone);
  // The owner must be the first part of the text, so find must return 0 and not just some
  // position.
  if (set != ERROR_SUCCESS || securityText(dir.file("foreign")).find("O:WD") != 0) {
    GTEST_SKIP() << "this system would not give a directory to another owner";
  }
  auto refused = ensurePrivateDirectory(dir.file("foreign"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, dir.file("foreign") + " is owned by another user (S-1-1-0)");
#else
  struct stat st;
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  // The 07777 mask also covers the setuid, setgid and sticky bits, so the 02777 directory below
  // must end with setgid cleared as well.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::mkdir(dir.file("open").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.file("open").c_str(), 02777), 0);
  ASSERT_TRUE(ensurePrivateDirectory(dir.file("open")));
  ASSERT_EQ(::stat(dir.file("open").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a directory to another user";
  ASSERT_EQ(::mkdir(dir.file("foreign").c_str(), 0700), 0);
  ASSERT_EQ(::chown(dir.file("foreign").c_str(), 65534, 65534), 0);
  auto refused = ensurePrivateDirectory(dir.file("foreign"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, dir.file("foreign") + " is owned by another user (uid 65534)");
  ASSERT_EQ(::stat(dir.file("foreign").c_str(), &st), 0);
  // The refused directory keeps its owner: refusing changes nothing.
  EXPECT_EQ(st.st_uid, 65534u);  // left as it was
#endif
}

TEST(Paths, AbsoluteAndNative) {
  TempDir dir;
  // Relative paths below resolve against the TempDir, which is made the current directory while
  // `cwd` lives.
  testing::ScopedCurrentDir cwd(dir.path());
  auto relative = absolutePath("x/../y\\z");
  ASSERT_TRUE(relative) << relative.error().text;
  // "x" and ".." cancel out, leaving "y\z" joined onto the current directory.
  EXPECT_EQ(*relative, paths::join(dir.path(), "y\\z"));
  // The absolute form names the same place as the operating system sees it.
  ASSERT_TRUE(writeFile("rel.txt", "r"));
  auto absolute = absolutePath("rel.txt");
  ASSERT_TRUE(absolute);
  EXPECT_EQ(readFile(*absolute).value_or("?"), "r");
  if (kWindows) {
    // On Windows a drive path drops ".." and the trailing separator, and nativePath leaves forward
    // slashes alone; on POSIX absolutePath gives the portable backslash form, and nativePath turns
    // backslashes into slashes.
    EXPECT_EQ(absolutePath(R"(C:\a\..\b\)").value_or("?"), R"(C:\b)");
    EXPECT_EQ(nativePath(R"(C:\a/b)"), R"(C:\a/b)");
  } else {
    EXPECT_EQ(absolutePath("/a/../b/").value_or("?"), "\\b");
    EXPECT_EQ(nativePath(R"(\tmp\a/b)"), "/tmp/a/b");
  }
}

}  // namespace
}  // namespace ostrel::platform
