/*
 * Table-driven checks for storage_names. Each artifact case gives the expected path or "" for a
 * refusal, the fileNameElement cases fix exact encodings, and a set catches two texts that map to
 * the same name.
 */
#include "devserver/storage_names.h"

#include <gtest/gtest.h>

#include <set>

namespace ostrel::devserver {
namespace {

TEST(ArtifactRelativePath, StaysInsideTheJobDirectory) {
  struct Case {
    std::string name;
    std::string path;  // "" when refused
  } cases[] = {
      {"report.txt", "report.txt"},
      {"logs/today/run.log", "logs/today/run.log"},
      {"./a//b/./c", "a/b/c"},
      {"a\\b.txt", "a\\b.txt"},  // a backslash is an ordinary byte of a Linux file name
      {"...", "..."},
      {"", ""},
      {"..", ""},
      {"a/../../etc/passwd", ""},
      {"a/..", ""},
      {"/etc/passwd", ""},
      {"\\server\\share", ""},
      {"C:evil", ""},
      {std::string("a\0b", 3), ""},
      {"./", ""},
      {std::string(256, 'x'), ""},
  };
  for (const auto& c : cases) {
    auto got = artifactRelativePath(c.name);
    if (c.path.empty()) {
      // value_or("") shows what a wrongly accepted name turned into.
      EXPECT_FALSE(got) << c.name << " -> " << got.value_or("");
    } else {
      // An ASSERT failure ends the whole test, so the remaining cases are skipped.
      ASSERT_TRUE(got) << c.name << ": " << got.error().text;
      EXPECT_EQ(*got, c.path) << c.name;
    }
  }
}

TEST(FileNameElement, KeepsSafeNamesAndEncodesTheRest) {
  struct Case {
    std::string text, name;
  } cases[] = {
      {"job-0001", "job-0001"}, {"a.b_c", "a.b_c"}, {"", "%"},    {".", "%2E"},
      {"..", "%2E."},           {"a/b", "a%2Fb"},   {"%", "%25"}, {"\xff", "%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(fileNameElement(c.text), c.name) << c.text;
  // Different texts never share a name.
  std::set<std::string> names;
  // Each text is paired with its own encoding as a second text ("%" with "%25", "." with "%2E",
  // "a/b" with "a%2Fb"), so any collision of this kind would fail the insert.
  for (std::string t : {"", "%", "%25", ".", "%2E", "a/b", "a%2Fb", "a_b"}) {
    EXPECT_TRUE(names.insert(fileNameElement(t)).second) << t;
  }
}

TEST(Printable, ShowsControlCharacters) {
  EXPECT_EQ(printable("a\tb"), "a\tb");
  // ESC, CR and DEL become \x1B, \x0D and \x7F with upper-case digits, and the printable bytes
  // "[2Jx" are kept.
  EXPECT_EQ(printable("\x1b[2Jx\r\x7f"), "\\x1B[2Jx\\x0D\\x7F");
}

}  // namespace
}  // namespace ostrel::devserver
