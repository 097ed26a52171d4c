/*
 * Table-driven tests of the Windows-form path rules: each test fills an array of input and
 * expected value, runs one function per entry and streams the input into the failure message so
 * the failing case is named. The clean test also feeds every result back through clean. The
 * attached-file test composes clean, isAbsolute, join and relative into one placement lambda and
 * checks where each path lands or why it is refused. The name test checks both name predicates on
 * each entry, so every name gets two verdicts.
 */
#include "base/paths.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::paths {
namespace {

// Expected lengths count bytes of the literal: "\\\\host\\share" is two separators, "host", one
// separator and "share", 2+4+1+5 = 12. uncLength stops at the second separator after the host, so
// "//host/share/x" gives 12 and "\\\\host" with no share gives its whole length 6.
TEST(Paths, VolumeNameLength) {
  struct Case {
    const char* path;
    std::size_t want;
  } cases[] = {
      {"", 0},
      {"x", 0},
      {"C:", 2},
      {"c:x", 2},
      {"C:\\x", 2},
      {"1:x", 2},  // any first byte before the colon
      {"\\x", 0},
      {"/x", 0},
      {"ab:c", 0},
      {"\\\\host\\share", 12},
      {"//host/share/x", 12},
      {"\\\\host", 6},
      {"\\\\", 2},
      {"\\\\?\\C:\\x", 6},
      {"//?/D:/x", 6},
      {"\\\\.\\C:", 6},
      {"\\\\.\\pipe\\name", 8},
      {"\\??\\C:\\x", 6},
      {"\\\\.", 3},
      {"\\\\.\\", 4},
      {"\\\\.x\\y", 6},  // not a device prefix: UNC host ".x", share "y"
      {"\\\\.\\UNC\\host\\share\\x", 18},
      {"\\\\.\\unc\\host\\share", 18},
      {"\\\\.\\UNC\\host", 12},
      {"\\\\.\\UNCx\\y", 8},  // "UNCx" is an ordinary device name
  };
  // Streaming c.path after the check prints the input only when that case fails.
  for (const auto& c : cases) EXPECT_EQ(volumeNameLength(c.path), c.want) << c.path;
}

// Each expected result must also survive a second clean unchanged, which the loop below checks.
TEST(Paths, Clean) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"a/..", "."},
      {"abc", "abc"},
      {"abc/def", "abc\\def"},
      {"a/b\\c", "a\\b\\c"},
      {"a//b\\\\c", "a\\b\\c"},
      {"a/b/", "a\\b"},
      {"a/./b/.", "a\\b"},
      {"a/b/../c", "a\\c"},
      {"a/b/../../../c", "..\\c"},
      {"..", ".."},
      {"../x", "..\\x"},
      {"../../x/..", "..\\.."},
      {"a/../../x", "..\\x"},
      {"a/../b", "b"},
      {"/", "\\"},
      {"\\", "\\"},
      {"//", "\\\\"},
      {"/..", "\\"},
      {"/../x", "\\x"},
      {"\\x\\..\\..\\y", "\\y"},
      {"..data", "..data"},
      {"...", "..."},
      // Drives.
      {"c:", "c:."},
      {"c:x", "c:x"},
      {"c:\\", "c:\\"},
      {"C:/a/../..", "C:\\"},
      {"C:\\a\\b\\..\\c\\", "C:\\a\\c"},
      {"c:..", "c:.."},
      {"c:../x", "c:..\\x"},
      {"D:/x", "D:\\x"},
      // A relative path never turns into a drive path.
      {"a/../c:x", ".\\c:x"},
      {"./c:x", ".\\c:x"},
      {"ab:c", ".\\ab:c"},
      {"x/../ab:c/d", ".\\ab:c\\d"},
      {"a:b/../c:", "a:c:"},  // "a:" is the volume here
      // UNC and device paths keep their volume name.
      {"\\\\host\\share", "\\\\host\\share"},
      {"//host/share", "\\\\host\\share"},
      {"//host/share/x/../y", "\\\\host\\share\\y"},
      {"\\\\host\\share\\..", "\\\\host\\share\\"},
      {"\\\\host\\share\\..\\..\\x", "\\\\host\\share\\x"},
      {"//?/D:/x", "\\\\?\\D:\\x"},
      {"\\\\?\\C:\\x\\..\\y", "\\\\?\\C:\\y"},
      {"\\\\?\\C:\\", "\\\\?\\C:\\"},
      {"\\\\.\\C:\\..", "\\\\.\\C:\\"},
      {"\\\\.\\C:", "\\\\.\\C:"},
      {"\\??\\C:\\x\\.\\y", "\\??\\C:\\x\\y"},
      {"\\??\\x", "\\??\\x"},  // a device volume alone stays as it is
      {"\\\\.\\UNC\\host\\share\\a\\..", "\\\\.\\UNC\\host\\share\\"},
      // A rooted relative path never turns into a device path.
      {"\\a\\..\\??\\c:\\x", "\\.\\??\\c:\\x"},
      {"\\??x", "\\.\\??x"},
      {"\\.\\??\\x", "\\.\\??\\x"},
      // Nor into the drive "\:" (any byte before a colon makes a drive).
      {"\\.\\:.\\:\\", "\\.\\:.\\:"},
      {"/./:x", "\\.\\:x"},
      {"/:x", "\\:x"},  // the drive "/:" itself
  };
  for (const auto& c : cases) {
    std::string got = clean(c.path);
    EXPECT_EQ(got, c.want) << c.path;
    EXPECT_EQ(clean(got), got) << "not idempotent: " << c.path;
  }
}

TEST(Paths, IsAbsolute) {
  struct Case {
    const char* path;
    bool want;
  } cases[] = {
      {"", false},
      {"x", false},
      {"\\x", false},
      {"/x", false},
      {"c:x", false},
      {"C:", false},
      {"C:\\", true},
      {"C:\\x", true},
      {"C:/x", true},
      {"D:/x", true},
      {"\\\\host\\share", true},
      {"//host/share/x", true},
      {"\\\\", true},
      {"//?/D:/x", true},
      {"\\\\?\\C:\\x", true},
      {"\\\\.\\C:", true},
      {"\\??\\C:\\x", true},
      {"\\??\\C:", false},
      {"..", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isAbsolute(c.path), c.want) << c.path;
}

// A leading separator in rest is dropped or merged by cleaning, so "C:\\work" + "\\x" gives
// "C:\\work\\x", not "\\x". "c:" + "f" gains a "\\" and becomes rooted on the drive rather than
// the drive-relative "c:f".
TEST(Paths, Join) {
  struct Case {
    const char* base;
    const char* rest;
    const char* want;
  } cases[] = {
      {"C:\\work", "job", "C:\\work\\job"},
      {"C:\\work\\", "job", "C:\\work\\job"},
      {"C:\\work", "\\x", "C:\\work\\x"},
      {"C:\\work\\", "\\\\x", "C:\\work\\x"},
      {"C:\\work", "//host/share", "C:\\work\\host\\share"},
      {"C:\\work", "..\\x", "C:\\x"},
      {"C:\\work", "a/./b/", "C:\\work\\a\\b"},
      {"/tmp", "nuvik-ostrel", "\\tmp\\nuvik-ostrel"},
      {"X:\\OstrelWork", "agent-id.txt", "X:\\OstrelWork\\agent-id.txt"},
      {"c:", "f", "c:\\f"},
      {"", "x/y", "x\\y"},
      {"x", "", "x"},
      {"", "", ""},
      {"\\", "??\\c:\\x", "\\.\\??\\c:\\x"},
      {"\\", "??", "\\.\\??"},
      {"\\", "??x", "\\.\\??x"},
  };
  for (const auto& c : cases) EXPECT_EQ(join(c.base, c.rest), c.want) << c.base << " + " << c.rest;
}

// A null want means relative must fail with a non-empty error text. "..\\a" against "b" fails
// because, after zero common elements, the base's next element is "..", which no number of ".."
// steps can undo.
TEST(Paths, Relative) {
  struct Case {
    const char* base;
    const char* target;
    const char* want;  // nullptr: fails
  } cases[] = {
      {"C:\\a", "C:\\a", "."},
      {"C:\\a", "c:\\A\\", "."},
      {"C:\\a", "C:\\a\\b", "b"},
      {"C:\\a", "c:\\A\\B\\c", "B\\c"},
      {"C:\\a\\b", "C:\\a", ".."},
      {"C:\\a\\b", "C:\\c", "..\\..\\c"},
      {"C:\\a\\b", "C:\\a\\bc", "..\\bc"},
      {"C:\\work\\job", "C:\\work\\job\\..data", "..data"},
      {"C:\\a", "D:\\a", nullptr},
      {"C:\\a", "a", nullptr},
      {"a", "\\a", nullptr},
      {"a", "a", "."},
      {".", "a\\b", "a\\b"},
      {"a\\b", ".", "..\\.."},
      {"a", "..\\b", "..\\..\\b"},
      {"..\\a", "b", nullptr},
      {"..", "..\\..", ".."},
      {"\\\\host\\share", "\\\\host\\share\\x", "x"},
      {"\\\\host\\share", "\\\\HOST\\Share\\x", "x"},
      {"\\\\host\\share\\x", "\\\\host\\share", ".."},
      {"\\\\host\\share", "\\\\host\\other\\x", nullptr},
      {"C:\\\xc3\x89t\xc3\xa9", "c:\\\xc3\xa9T\xc3\x89\\x", "x"},
  };
  for (const auto& c : cases) {
    auto got = relative(c.base, c.target);
    if (c.want == nullptr) {
      // gtest builds the streamed message only when the expectation fails, so value_or runs on a
      // result that unexpectedly succeeded.
      EXPECT_FALSE(got) << c.base << " -> " << c.target << " gave " << got.value_or("");
      if (!got) {
        // Guarded by !got so error() is read only when the result holds an error.
        EXPECT_FALSE(got.error().text.empty());
      }
    } else {
      // ASSERT stops this test on an unexpected failure, so *got below is read only on success.
      ASSERT_TRUE(got) << c.base << " -> " << c.target << ": " << got.error().text;
      EXPECT_EQ(*got, c.want) << c.base << " -> " << c.target;
    }
  }
}

// Trailing separators go before the volume name is removed, so "a/b/" gives "b", and a path that
// is only a volume and root, such as "\\\\host\\share" or "C:\\", gives "\\".
TEST(Paths, BaseName) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"", ""},
      {"x", "x"},
      {"a\\b", "b"},
      {"a/b/", "b"},
      {"C:\\dir\\report.txt", "report.txt"},
      {"C:x", "x"},
      {"C:\\", "\\"},
      {"\\\\host\\share", "\\"},
      {"\\\\host\\share\\f", "f"},
  };
  for (const auto& c : cases) EXPECT_EQ(baseName(c.path), c.want) << c.path;
}

// The attached-file checks, composed from the rules as the job runner composes them: the
// verdict for each server-given path and where an accepted one lands.
TEST(Paths, AttachedFileChecks) {
  const std::string jobDir = "C:\\work\\job";
  // Slashes become backslashes before any rule runs, the form the placement code compares against.
  auto place = [&](std::string path) -> std::string {
    for (char& c : path) {
      if (c == '/') c = '\\';
    }
    std::string cleaned = clean(path);
    // Refuses what cleans to nothing ("", "a/.."), an absolute path, or a path climbing out with a
    // leading "..". Drive-relative "c:x" is not absolute, so it passes this step.
    if (cleaned == "." || isAbsolute(cleaned) || cleaned == ".." || cleaned.starts_with("..\\")) {
      return "unsafe";
    }
    std::string target = join(jobDir, cleaned);
    auto rel = relative(jobDir, target);
    // starts_with tests bytes, so a name that merely begins with two dots, such as "..data" or
    // "...", gives a relative path starting ".." and is refused as escaping.
    if (!rel || rel->starts_with("..")) return "escapes";
    return target;
  };
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"sub/dir/file.txt", "C:\\work\\job\\sub\\dir\\file.txt"},
      {"sub\\dir\\file.txt", "C:\\work\\job\\sub\\dir\\file.txt"},
      {"a/../b", "C:\\work\\job\\b"},
      {"/x", "C:\\work\\job\\x"},
      {"\\x", "C:\\work\\job\\x"},
      {"/../x", "C:\\work\\job\\x"},
      {"c:x", "C:\\work\\job\\c:x"},
      {"a/../c:x", "C:\\work\\job\\c:x"},
      {"\\a\\..\\??\\c:\\x", "C:\\work\\job\\??\\c:\\x"},
      {"", "unsafe"},
      {".", "unsafe"},
      {"./", "unsafe"},
      {"a/..", "unsafe"},
      {"..", "unsafe"},
      {"../x", "unsafe"},
      {"..\\x", "unsafe"},
      {"a/../../x", "unsafe"},
      {"a\\..\\..\\x", "unsafe"},
      {"D:/x", "unsafe"},
      {"C:\\Windows\\x", "unsafe"},
      {"//host/share/x", "unsafe"},
      {"\\\\host\\share\\x", "unsafe"},
      {"//?/D:/x", "unsafe"},
      {"\\\\.\\C:\\x", "unsafe"},
      {"\\??\\C:\\x", "unsafe"},
      {"..data", "escapes"},
      {"...", "escapes"},
      {"..\xc3\xa9", "escapes"},
  };
  for (const auto& c : cases) EXPECT_EQ(place(c.path), c.want) << c.path;
}

// Which names Windows can hold, and which of them name exactly one directory for every API: a
// name that a plain Win32 path or cmd.exe reads differently is refused by the second rule.
TEST(Paths, WindowsAndPortableNames) {
  // name is a std::string so the entry built from "a\0b" with length 3 keeps its NUL; a const
  // char* would end at it.
  struct Case {
    std::string name;
    bool windows;
    bool portable;
  };
  // "..x" passes both rules while "..." fails only the portable rule, since it ends with a dot.
  const Case cases[] = {
      {"job-42", true, true},
      {"a.b.c", true, true},
      {"x y", true, true},
      {"\xc3\xa9t\xc3\xa9", true, true},
      {"..x", true, true},
      {"CONSOLE", true, true},
      {"COM10", true, true},
      {"LPT", true, true},
      {"xNUL", true, true},
      {"COM\xc2\xb4", true, true},  // an acute accent, no superscript digit
      {"", false, false},
      {".", false, false},
      {"..", false, false},
      {"a\\b", false, false},
      {"a/b", false, false},
      {"c:x", false, false},
      {"a<b", false, false},
      {"a>b", false, false},
      {"a\"b", false, false},
      {"a|b", false, false},
      {"a?b", false, false},
      {"a*b", false, false},
      {std::string("a\0b", 3), false, false},
      {"a\tb", false, false},
      {"a\nb", false, false},
      {"a\x1f", false, false},
      {"p%OS%q", true, false},
      {"a!b", true, false},
      {"a^b", true, false},
      {"a\x7f", true, false},
      {"abc.", true, false},
      {"abc ", true, false},
      {"...", true, false},
      {" ", true, false},
      {"CON", true, false},
      {"con", true, false},
      {"Prn", true, false},
      {"aux.txt", true, false},
      {"NUL.tar.gz", true, false},
      {"nul .txt", true, false},
      {"COM0", true, false},
      {"com9", true, false},
      {"LPT1.log", true, false},
      {"lpt5", true, false},
      {"COM\xc2\xb9", true, false},
      {"lpt\xc2\xb2.txt", true, false},
      {"COM\xc2\xb3", true, false},
  };
  for (const Case& c : cases) {
    // PrintToString quotes the name and escapes unprintable bytes, so a failing tab, NUL or DEL
    // case stays readable.
    EXPECT_EQ(isWindowsFileName(c.name), c.windows) << testing::PrintToString(c.name);
    EXPECT_EQ(isPortableName(c.name), c.portable) << testing::PrintToString(c.name);
  }
}

}  // namespace
}  // namespace ostrel::paths
