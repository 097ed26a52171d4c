// UTF-8 sequence rules shared by the JSON writer, the record decoder and the text helpers.
// A well-formed sequence is one of (RFC 3629):
//   00..7F | C2..DF 80..BF | E0 A0..BF 80..BF | E1..EC 80..BF 80..BF | ED 80..9F 80..BF
//   | EE..EF 80..BF 80..BF | F0 90..BF 80..BF 80..BF | F1..F3 80..BF 80..BF 80..BF
//   | F4 80..8F 80..BF 80..BF
// so overlong forms, surrogate code points (ED A0..BF) and values above U+10FFFF are not.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel::utf8 {

inline constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Length (1 to 4) of the well-formed sequence that starts at p[0] within n > 0 bytes, or 0 when
// the byte there does not begin one.
[[nodiscard]] inline std::size_t sequenceLength(const unsigned char* p, std::size_t n) {
  unsigned char b0 = p[0];
  if (b0 < 0x80) return 1;
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (b0 < 0xC2) return 0;
  if (b0 < 0xE0) return (n >= 2 && cont(p[1])) ? 2 : 0;
  if (b0 < 0xF0) {
    if (n < 3) return 0;
    unsigned char b1 = p[1];
    unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    return (b1 >= lo && b1 <= hi && cont(p[2])) ? 3 : 0;
  }
  if (b0 > 0xF4 || n < 4) return 0;
  unsigned char b1 = p[1];
  unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
  unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
  return (b1 >= lo && b1 <= hi && cont(p[2]) && cont(p[3])) ? 4 : 0;
}

// Whether the whole text is well-formed UTF-8.
[[nodiscard]] inline bool isValid(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  while (n > 0) {
    std::size_t len = sequenceLength(p, n);
    if (len == 0) return false;
    p += len;
    n -= len;
  }
  return true;
}

// Code point of a well-formed sequence of `len` bytes at p.
[[nodiscard]] inline char32_t decode(const unsigned char* p, std::size_t len) {
  switch (len) {
    case 1:
      return p[0];
    case 2:
      return (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    case 3:
      return (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    default:
      return (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
             (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
  }
}

// Appends the UTF-8 form of a scalar value (surrogates are the caller's business).
inline void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace ostrel::utf8
