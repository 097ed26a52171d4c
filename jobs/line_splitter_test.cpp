/*
 * Checks LineSplitter by driving it the way the output stream does. splitAll feeds an input in
 * pieces of a fixed size, collects every line from next() and finish(), and notes whether space()
 * ever came back empty. The tests compare the cut lines with expected ones for the carriage-return
 * rules, the exact size limit, the skipping of too-long lines, and the moves and growth of the
 * buffer, and they check the sequence of capacities.
 */
#include "jobs/line_splitter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace ostrel {
namespace {

// What one split produced: the lines as handed out, each ending in one line feed, and whether
// space() ever came back empty.
struct Split {
  std::vector<std::string> lines;
  bool tooLong = false;
  int skipped = 0;  // with skipTooLong: lines skipped for being too long
};

// Feeds `input` in pieces of at most `piece` bytes, the way a pipe delivers it. A too-long line
// stops the split, or with `skipTooLong` is skipped as the stream does.
Split splitAll(std::string_view input, std::size_t piece, bool skipTooLong = false) {
  Split out;
  LineSplitter splitter;
  std::size_t at = 0;
  for (;;) {
    std::span<char> space = splitter.space();
    // An empty span means the pending line already fills the 1 MiB buffer without a line feed.
    // Without skipTooLong the split ends here and finish() is never called.
    if (space.empty()) {
      out.tooLong = true;
      if (!skipTooLong) return out;
      splitter.skipLine();
      ++out.skipped;
      continue;
    }
    // space() is never empty at this point, so n is zero only when the input is used up, and that
    // zero ends the loop.
    std::size_t n = std::min({piece, space.size(), input.size() - at});
    if (n == 0) break;
    std::memcpy(space.data(), input.data() + at, n);
    at += n;
    splitter.commit(n);
    while (auto line = splitter.next()) out.lines.emplace_back(*line);
  }
  // The bytes after the last line feed come out as a final line, so "a\nb" yields "b\n" here.
  if (auto last = splitter.finish()) out.lines.emplace_back(*last);
  return out;
}

TEST(LineSplitter, CutsLinesAsPosted) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;
  };
  // "a\r\r\n" keeps its first carriage return because only the one directly before the line feed
  // goes. "\r" alone is a final line whose carriage return is removed, which leaves just "\n".
  const Case cases[] = {
      {"a\r\nb\n", {"a\n", "b\n"}},
      {"a\nb", {"a\n", "b\n"}},
      {"\n\n", {"\n", "\n"}},
      {"", {}},
      {"a\r\r\n", {"a\r\n"}},
      {"a\rb\n", {"a\rb\n"}},
      {"\r", {"\n"}},
      {"a\r", {"a\n"}},
      {"\r\n", {"\n"}},
      {"a\r\rb", {"a\r\rb\n"}},  // only one carriage return at the very end goes
      {std::string("x\0y\xff\n", 5), {std::string("x\0y\xff\n", 5)}},
  };
  for (const Case& c : cases) {
    // With pieces of 1 the carriage return and its line feed arrive in separate commits. next()
    // looks back into the buffer rather than into the last commit, so the pair is still joined.
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{4096}}) {
      Split got = splitAll(c.input, piece);
      EXPECT_FALSE(got.tooLong) << testing::PrintToString(c.input);
      EXPECT_EQ(got.lines, c.lines) << testing::PrintToString(c.input) << " in pieces of " << piece;
    }
  }
}

TEST(LineSplitter, LongestLineFitsWithItsLineFeed) {
  // A line plus its line feed must fit the 1,048,576-byte buffer. For example, "longest line with
  // CR LF" is 1,048,574 x's plus CR LF, which is exactly 1,048,576 bytes, and it comes out as
  // 1,048,575 bytes.
  const std::size_t longest = LineSplitter::kMaxCapacity - 1;  // 1,048,575
  struct Case {
    std::string name;
    std::string input;
    bool tooLong;
    std::vector<std::size_t> lineSizes;  // with the line feed
  };
  const Case cases[] = {
      {"longest terminated line", std::string(longest, 'x') + "\n", false, {longest + 1}},
      {"longest final line", std::string(longest, 'x'), false, {longest + 1}},
      {"longest line with CR LF", std::string(longest - 1, 'x') + "\r\n", false, {longest}},
      {"one byte more, no line feed", std::string(longest + 1, 'x') + "\n", true, {}},
      {"one byte more, final line", std::string(longest + 1, 'x'), true, {}},
      {"short lines then too long", "a\nb\n" + std::string(longest + 1, 'x'), true, {2, 2}},
  };
  for (const Case& c : cases) {
    Split got = splitAll(c.input, 65536);
    EXPECT_EQ(got.tooLong, c.tooLong) << c.name;
    std::vector<std::size_t> sizes;
    for (const auto& line : got.lines) sizes.push_back(line.size());
    EXPECT_EQ(sizes, c.lineSizes) << c.name;
  }
}

TEST(LineSplitter, ATooLongLineIsSkippedUpToItsLineFeed) {
  // Exactly kMaxCapacity bytes with no line feed fill the largest buffer, so space() returns
  // empty. In "twice as long", commits without a line feed return early while skipping, so the
  // second million bytes are dropped as part of the same line.
  const std::string full(LineSplitter::kMaxCapacity, 'x');  // no room left for a line feed
  struct Case {
    std::string name;
    std::string input;
    std::vector<std::string> lines;
    int skipped;
  };
  const Case cases[] = {
      {"lines before and after", "a\n" + full + "tail\nb\n", {"a\n", "b\n"}, 1},
      {"line feed right after the limit", full + "\nb\r\n", {"b\n"}, 1},
      {"carriage return before the line feed", full + "\r\nb", {"b\n"}, 1},
      {"twice as long: skipped once", full + full + "\nc\n", {"c\n"}, 1},
      {"two in a row", full + "\n" + full + "\nd\n", {"d\n"}, 2},
      {"input ends while skipping", "a\n" + full + "tail", {"a\n"}, 1},
      {"the longest line still fits",
       std::string(full.size() - 1, 'y') + "\ne\n",
       {std::string(full.size() - 1, 'y') + "\n", "e\n"},
       0},
  };
  for (const Case& c : cases) {
    // 4093 aligns with no buffer size. 1 << 21 is larger than any buffer, so each read is capped
    // by space().size().
    for (std::size_t piece : {std::size_t{4093}, std::size_t{65536}, std::size_t{1} << 21}) {
      Split got = splitAll(c.input, piece, /*skipTooLong=*/true);
      EXPECT_EQ(got.skipped, c.skipped) << c.name << " in pieces of " << piece;
      // EXPECT_TRUE on == keeps gtest from printing megabyte-long vectors when the test fails.
      EXPECT_TRUE(got.lines == c.lines) << c.name << " in pieces of " << piece;
    }
  }
}

// Lines of every length around the buffer's growth points, cut across many reads, must come out
// exactly as a plain split gives them: catches losses when pending bytes move or the buffer grows.
TEST(LineSplitter, MatchesPlainSplitAcrossMovesAndGrowth) {
  std::string input;
  std::vector<std::string> expected;
  // Lengths sit around the growth points 65536 and 131072, so lines straddle moves to the front
  // and doublings.
  std::size_t lengths[] = {0, 1, 65534, 65535, 65536, 65537, 3, 131071, 131073, 700000, 5, 1};
  unsigned seed = 7;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t len : lengths) {
      std::string line(len, '\0');
      for (char& ch : line) {
        // A fixed-seed linear congruential step gives repeatable letters a–z.
        seed = seed * 1103515245 + 12345;
        ch = static_cast<char>('a' + (seed >> 16) % 26);
      }
      // Lines of odd length end in CR LF and lines of even length in LF. Every expected line ends
      // in a single LF.
      bool crlf = (len % 2) == 1;
      input += line + (crlf ? "\r\n" : "\n");
      expected.push_back(line + "\n");
    }
  }
  for (std::size_t piece : {std::size_t{1000}, std::size_t{65536}, std::size_t{99991}}) {
    Split got = splitAll(input, piece);
    EXPECT_FALSE(got.tooLong);
    // ASSERT stops the test before comparing vectors of different sizes.
    ASSERT_EQ(got.lines.size(), expected.size()) << piece;
    EXPECT_TRUE(got.lines == expected) << "pieces of " << piece;
  }
}

TEST(LineSplitter, GrowsOnlyByDoublingUpToTheLimit) {
  LineSplitter splitter;
  EXPECT_EQ(splitter.capacity(), LineSplitter::kInitialCapacity);
  std::vector<std::size_t> seen;
  for (;;) {
    std::span<char> space = splitter.space();
    if (space.empty()) break;
    if (seen.empty() || seen.back() != splitter.capacity()) seen.push_back(splitter.capacity());
    // The buffer is filled completely and never given a line feed, so each space() call finds end_
    // == capacity_ with begin_ == 0 and doubles it: 64 KiB, 128 KiB, 256 KiB, 512 KiB and 1 MiB,
    // then empty.
    std::memset(space.data(), 'x', space.size());
    splitter.commit(space.size());
    EXPECT_FALSE(splitter.next().has_value());
  }
  EXPECT_EQ(seen, (std::vector<std::size_t>{65536, 131072, 262144, 524288, 1048576}));
}

}  // namespace
}  // namespace ostrel
