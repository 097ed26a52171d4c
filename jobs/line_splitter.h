// Cuts a byte stream into lines for output streaming. Pure: no I/O, no allocation per line.
//
// A line ends at a line feed; the line feed and one carriage return right before it are not part
// of the line. At the end of the input, bytes after the last line feed form a final line, with
// one carriage return at its end removed. No other byte is special (lone carriage returns, NUL
// and invalid UTF-8 stay as they are).
//
// The buffer starts at 64 KiB and doubles when a line does not fit, up to 1 MiB. A line must fit
// together with its line feed, so a line may hold at most 1,048,575 bytes; a line that has no
// line feed within its first 1,048,576 bytes is too long: the caller skips it and goes on.
//
// Lines are handed out in the form they are posted in: the line's bytes followed by exactly one
// line feed. Each view stays valid until the next call of any member.
//
//   LineSplitter s;
//   for (;;) {
//     auto space = s.space();
//     if (space.empty()) { s.skipLine(); report(); continue; }  // the pending line is too long
//     n = read(space.data(), space.size());
//     if (n == 0) break;
//     s.commit(n);
//     while (auto line = s.next()) post(*line);
//   }
//   if (auto last = s.finish()) post(*last);
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace ostrel {

class LineSplitter {
 public:
  static constexpr std::size_t kInitialCapacity = 64 * 1024;
  static constexpr std::size_t kMaxCapacity = 1024 * 1024;

  LineSplitter();

  // Free space after the pending bytes, to be filled by the caller and then committed. Moves the
  // pending bytes to the front or doubles the buffer when needed. Empty when the pending line
  // already fills the largest buffer without a line feed: that line is too long.
  [[nodiscard]] std::span<char> space();

  // Records that the first `n` bytes of the last space() now hold input.
  void commit(std::size_t n);

  // The next complete line followed by one line feed, or none until more input comes.
  [[nodiscard]] std::optional<std::string_view> next();

  // At the end of the input: the bytes after the last line feed as a final line followed by one
  // line feed (one carriage return at its end removed), or none when there are no such bytes.
  // The pending bytes are consumed.
  [[nodiscard]] std::optional<std::string_view> finish();

  // Drops the pending bytes (of a line that was too long) and then every byte still to come up
  // to and including the next line feed; the line after it is cut as usual.
  void skipLine() {
    begin_ = end_ = scan_ = 0;
    skipping_ = true;
  }

  [[nodiscard]] std::size_t capacity() const { return capacity_; }

 private:
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_;
  std::size_t begin_ = 0;  // first pending byte
  std::size_t scan_ = 0;   // pending bytes before this offset hold no line feed
  std::size_t end_ = 0;    // one past the last pending byte
  bool skipping_ = false;  // the rest of a too-long line is still being dropped
};

}  // namespace ostrel
