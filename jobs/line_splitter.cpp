#include "jobs/line_splitter.h"

#include <cstring>

namespace ostrel {

LineSplitter::LineSplitter()
    : buffer_(std::make_unique_for_overwrite<char[]>(kInitialCapacity)),
      capacity_(kInitialCapacity) {}

std::span<char> LineSplitter::space() {
  if (end_ == capacity_) {
    if (begin_ > 0) {
      std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      scan_ -= begin_;
      begin_ = 0;
    } else if (capacity_ < kMaxCapacity) {
      auto grown = std::make_unique_for_overwrite<char[]>(capacity_ * 2);
      std::memcpy(grown.get(), buffer_.get(), end_);
      buffer_ = std::move(grown);
      capacity_ *= 2;
    } else {
      return {};
    }
  }
  return {buffer_.get() + end_, capacity_ - end_};
}

void LineSplitter::commit(std::size_t n) {
  if (skipping_) {
    // Nothing is pending while skipping, so the new bytes start at end_ (0).
    char* base = buffer_.get();
    auto* lf = static_cast<char*>(std::memchr(base + end_, '\n', n));
    if (lf == nullptr) return;  // all of it belongs to the line being dropped
    skipping_ = false;
    begin_ = scan_ = static_cast<std::size_t>(lf - base) + 1;
  }
  end_ += n;
}

std::optional<std::string_view> LineSplitter::next() {
  char* base = buffer_.get();
  auto* lf = static_cast<char*>(std::memchr(base + scan_, '\n', end_ - scan_));
  if (lf == nullptr) {
    scan_ = end_;
    return std::nullopt;
  }
  std::size_t start = begin_;
  std::size_t stop = static_cast<std::size_t>(lf - base);  // offset of the line feed
  begin_ = scan_ = stop + 1;
  if (stop > start && base[stop - 1] == '\r') {
    // The line feed takes the place of the carriage return, so the line and its line feed stay
    // one contiguous view.
    base[--stop] = '\n';
  }
  return std::string_view(base + start, stop + 1 - start);
}

std::optional<std::string_view> LineSplitter::finish() {
  skipping_ = false;
  if (begin_ == end_) return std::nullopt;
  char* base = buffer_.get();
  std::size_t start = begin_;
  std::size_t stop = end_;
  begin_ = scan_ = end_ = 0;
  if (base[stop - 1] == '\r') {
    --stop;
  } else if (stop == capacity_) {
    // Only reachable when finish() follows a too-long line that was not skipped.
    return std::nullopt;
  }
  base[stop] = '\n';
  return std::string_view(base + start, stop + 1 - start);
}

}  // namespace ostrel
