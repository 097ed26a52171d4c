/*
 * Table-driven tests for the text helpers. Each case pairs an input with the exact result
 * expected, and a failing case prints its input. They cover Unicode white-space trimming and
 * characters that are not space, both UTF-8 repair modes side by side, and the edge of the text
 * cap. They also cover console cleaning with its length suffix, exit status formatting around
 * 65536, hex digit values, and ASCII and Unicode case-insensitive comparison.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::text {
namespace {

TEST(Text, TrimSpace) {
  struct Case {
    std::string input;
    std::string want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\n\v\f\rabc \r\n", "abc"},
      {"a b", "a b"},
      {"\xc2\x85\xc2\xa0x\xc2\xa0", "x"},  // U+0085, U+00A0
      {"\xe1\x9a\x80\xe2\x80\x80\xe2\x80\x8a"
       "x",
       "x"},  // U+1680, U+2000, U+200A
      {"x\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9f\xe3\x80\x80", "x"},
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // U+200B is not white space
      {"\xef\xbb\xbfx", "\xef\xbb\xbfx"},                          // nor is the BOM
      {"\xa0x\x85", "\xa0x\x85"},                                  // stray bytes are not space
      {"\xc2", "\xc2"},
      {" \xe2\x80", "\xe2\x80"},
      {std::string("\0 x", 3), std::string("\0 x", 3)},
  };
  // trimSpace returns a view; EXPECT_EQ compares its contents with the expected std::string.
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.input), c.want) << c.input;
}

TEST(Text, RepairUtf8) {
  struct Case {
    std::string input;
    std::string runs;   // one U+FFFD per maximal run
    std::string bytes;  // one U+FFFD per byte
  } cases[] = {
      {"", "", ""},
      {"plain \xc3\xa9", "plain \xc3\xa9", "plain \xc3\xa9"},
      {"a\xff\xfe"
       "b",
       "a\xef\xbf\xbd"
       "b",
       "a\xef\xbf\xbd\xef\xbf\xbd"
       "b"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"\xff\xef\xbf\xbd", "\xef\xbf\xbd\xef\xbf\xbd", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xed\xa0\x80", "\xef\xbf\xbd", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"x\xe2\x82", "x\xef\xbf\xbd", "x\xef\xbf\xbd\xef\xbf\xbd"},
      {"\x80"
       "a\x80",
       "\xef\xbf\xbd"
       "a\xef\xbf\xbd",
       "\xef\xbf\xbd"
       "a\xef\xbf\xbd"},
  };
  // Each input goes through both modes, so the table shows where counting runs and counting bytes
  // differ.
  for (const auto& c : cases) {
    EXPECT_EQ(repairUtf8Runs(c.input), c.runs) << c.input;
    EXPECT_EQ(repairUtf8Bytes(c.input), c.bytes) << c.input;
  }
}

TEST(Text, CapText) {
  // A text of exactly kTextCap bytes stays as it is; only a longer one is cut.
  EXPECT_EQ(capText(std::string(kTextCap, 'a')), std::string(kTextCap, 'a'));
  std::string over = capText(std::string(kTextCap + 1, 'a'));
  // The 12 extra bytes are the length of "\n[truncated]".
  EXPECT_EQ(over.size(), kTextCap + 12);
  EXPECT_EQ(over, std::string(kTextCap, 'a') + "\n[truncated]");
}

TEST(Text, ConsoleText) {
  // Exactly kConsoleTextLimit bytes, the most shown without the suffix.
  const std::string limit(kConsoleTextLimit, 'a');
  struct Case {
    std::string name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "poll failed: HTTP 500: busy", "poll failed: HTTP 500: busy"},
      {"empty", "", ""},
      {"C0, DEL and C1 controls",
       "a\r\nb\tc\x1b[31m\x7f\xc2\x9b\xc2\x80"
       "d",
       "a??b?c?[31m???d"},
      {"other characters kept", "\xc2\xa0\xc3\xa9\xe2\x80\xa6\xff",
       "\xc2\xa0\xc3\xa9\xe2\x80\xa6\xff"},
      {"exactly the limit", limit, limit},
      {"one byte over", limit + "b", limit + "\u2026 (4097 bytes)"},
      {"12 MiB", std::string(12 << 20, '\n'),
       std::string(kConsoleTextLimit, '?') + "\u2026 (12582912 bytes)"},
      // A character across the limit is left out whole.
      {"cut before a character", std::string(kConsoleTextLimit - 1, 'a') + "\xe2\x80\xa6z",
       std::string(kConsoleTextLimit - 1, 'a') + "\u2026 (4099 bytes)"},
  };
  // Each case is reported by its name, since many inputs hold control bytes or megabytes of text.
  for (const auto& c : cases) EXPECT_EQ(consoleText(c.in), c.out) << c.name;
}

TEST(Text, ExitStatusText) {
  struct Case {
    std::uint32_t status;
    const char* want;
  } cases[] = {
      {0, "exit status 0"},
      {3, "exit status 3"},
      {65535, "exit status 65535"},
      {65536, "exit status 0x10000"},
      {0xC0000005u, "exit status 0xc0000005"},
      {0xFFFFFFFFu, "exit status 0xffffffff"},
  };
  // The cases sit on both sides of 65536, where the format switches from decimal to hexadecimal.
  for (const auto& c : cases) EXPECT_EQ(exitStatusText(c.status), c.want) << c.status;
}

TEST(Text, HexValue) {
  struct Case {
    char c;
    int want;
  };
  const Case cases[] = {
      {'0', 0},  {'9', 9},   {'a', 10},    {'f', 15},    {'A', 10}, {'F', 15},
      {'g', -1}, {'G', -1},  {'/', -1},    {':', -1},    {'@', -1}, {'`', -1},
      {' ', -1}, {'\0', -1}, {'\xff', -1}, {'\xb0', -1},  // not digits, nor bytes above ASCII
  };
  // The character is printed as an int so that control bytes and high bytes stay readable in a
  // failure message.
  for (const auto& c : cases) EXPECT_EQ(hexValue(c.c), c.want) << static_cast<int>(c.c);
}

TEST(Text, CaseHelpers) {
  EXPECT_TRUE(equalFoldAscii("X:", "x:"));
  EXPECT_TRUE(equalFoldAscii("MachineGuid", "MACHINEGUID"));
  EXPECT_FALSE(equalFoldAscii("a", "ab"));
  EXPECT_FALSE(equalFoldAscii("[", "{"));  // differ by 0x20 but are not letters
  EXPECT_FALSE(equalFoldAscii("\xc3\xa9", "\xc3\x89"));
  EXPECT_EQ(toLowerAscii("AbC-\xc3\x89"), "abc-\xc3\x89");
  // Each byte gives two lower-case digits, high nibble first: 0xab becomes "ab".
  EXPECT_EQ(hexLower(std::string("\x00\x7f\xab\xff", 4)), "007fabff");

  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"Server_URL", "server_url", true},
      {"\xc5\xbf"
       "erver",
       "server", true},  // long s
      {"\xe2\x84\xaa"
       "ind",
       "KIND", true},  // Kelvin sign
      {"\xc3\x89t\xc3\xa9", "\xc3\xa9T\xc3\x89", true},
      {"\xd0\x94\xd0\xb0", "\xd0\xb4\xd0\x90", true},  // Cyrillic
      {"\xce\xa3", "\xcf\x82", true},                  // sigma, final sigma
      {"\xc3\xa9", "e", false},
      {"\xff", "\xff", true},
      {"\xff", "\xfe", false},
      {"ab", "abc", false},
      {"[", "{", false},
  };
  // Covers the folding branches (ASCII, Latin-1, Greek, Cyrillic and the special signs), invalid
  // bytes that match only themselves, and a length mismatch.
  for (const auto& c : cases) EXPECT_EQ(equalFold(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace ostrel::text
