/*
 * Stores every FileList entry in one string as a varint length, the path bytes, another varint
 * length and the content bytes. The iterator decodes one entry at a time into views of that
 * string. push_back only appends, so each encoded entry stays well formed. count_ is kept
 * separately because counting entries would otherwise mean walking the whole buffer.
 */
#include "protocol/file_list.h"

#include "base/text.h"

namespace ostrel {
namespace {

// Writes seven bits per byte, lowest first, with the high bit set on every byte but the last. For
// example, 300 is written as 0xAC then 0x02.
void appendLength(std::string& out, std::size_t n) {
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7F) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
}

// Reads a length written by appendLength at `p` (the buffer is well formed: only push_back
// writes it) and moves `p` past it.
std::size_t readLength(const char*& p) {
  std::size_t n = 0;
  for (int shift = 0;; shift += 7) {
    auto byte = static_cast<unsigned char>(*p++);
    n |= static_cast<std::size_t>(byte & 0x7F) << shift;
    // A byte below 0x80 carries no continuation bit, so it is the length's last byte.
    if (byte < 0x80) return n;
  }
}

}  // namespace

FileList::const_iterator::const_iterator(const char* at, const char* end) : at_(at), end_(end) {
  // The end position decodes nothing; otherwise the entry at at_ is decoded at once, so
  // dereferencing just returns current_.
  if (at_ == end_) return;
  const char* p = at_;
  std::size_t pathLength = readLength(p);
  current_.Path = std::string_view(p, pathLength);
  p += pathLength;
  std::size_t contentLength = readLength(p);
  current_.ContentBase64 = std::string_view(p, contentLength);
  next_ = p + contentLength;
}

FileList::const_iterator& FileList::const_iterator::operator++() {
  *this = const_iterator(next_, end_);
  return *this;
}

FileList::FileList(std::initializer_list<FilePayload> files) {
  for (const FilePayload& f : files) push_back(f.Path, f.ContentBase64);
}

void FileList::push_back(std::string_view path, std::string_view contentBase64) {
  appendLength(bytes_, path.size());
  bytes_.append(path);
  appendLength(bytes_, contentBase64.size());
  bytes_.append(contentBase64);
  ++count_;
}

void FileList::clear() {
  bytes_.clear();
  count_ = 0;
}

std::size_t FileList::heapBytes() const { return text::heapBytes(bytes_); }

FileList::const_iterator FileList::begin() const {
  return const_iterator(bytes_.data(), bytes_.data() + bytes_.size());
}

FileList::const_iterator FileList::end() const {
  const char* end = bytes_.data() + bytes_.size();
  return const_iterator(end, end);
}

}  // namespace ostrel
