/*
 * Implements the text helpers. White space is trimmed one character at a time, multi-byte UTF-8
 * spaces included; UTF-8 repair inserts U+FFFD either for each invalid byte or for each invalid
 * run. Case-insensitive comparison folds both sides to one canonical code point per character.
 * UTF-8 validity is always judged through utf8::sequenceLength, which yields 0 where no
 * well-formed sequence starts; repair and equalFold both branch on that 0. Every function works
 * only on its arguments, with no shared state.
 */
#include "base/text.h"

#include <charconv>

#include "base/utf8.h"

namespace ostrel::text {
namespace {

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Length of the white-space character at the start of s, 0 when there is none.
std::size_t leadingSpace(std::string_view s) {
  // Reads s[0] unchecked, so s must not be empty; trimSpace checks this before each call.
  unsigned char c = static_cast<unsigned char>(s[0]);
  // '\t' through '\r' covers tab, line feed, vertical tab, form feed and carriage return.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && s.size() >= 2) {
    unsigned char c1 = static_cast<unsigned char>(s[1]);
    return (c1 == 0x85 || c1 == 0xA0) ? 2 : 0;
  }
  // Every remaining space character takes three bytes, so a shorter tail, such as a lone lead
  // byte, is not space.
  if (s.size() < 3) return 0;
  unsigned char c1 = static_cast<unsigned char>(s[1]);
  unsigned char c2 = static_cast<unsigned char>(s[2]);
  if (c == 0xE1) return (c1 == 0x9A && c2 == 0x80) ? 3 : 0;  // U+1680
  if (c == 0xE2) {
    if (c1 == 0x80) return (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF) ? 3 : 0;
    return (c1 == 0x81 && c2 == 0x9F) ? 3 : 0;  // U+205F
  }
  if (c == 0xE3) return (c1 == 0x80 && c2 == 0x80) ? 3 : 0;  // U+3000
  return 0;
}

// Length of the white-space character at the end of s, 0 when there is none.
std::size_t trailingSpace(std::string_view s) {
  // Like leadingSpace, this needs a non-empty s.
  unsigned char c = static_cast<unsigned char>(s.back());
  if (c < 0x80) return (c == ' ' || (c >= '\t' && c <= '\r')) ? 1 : 0;
  if (s.size() >= 2 && static_cast<unsigned char>(s[s.size() - 2]) == 0xC2) {
    return (c == 0x85 || c == 0xA0) ? 2 : 0;
  }
  // The last three bytes are tested through leadingSpace, and only a full three-byte match counts,
  // so no two separate matchers are needed.
  if (s.size() >= 3) return leadingSpace(s.substr(s.size() - 3)) == 3 ? 3 : 0;
  return 0;
}

// Canonical member of the case-folding orbit of c (see equalFold).
char32_t foldRune(char32_t c) {
  // Every result is the lower-case member, so two characters are equal ignoring case exactly when
  // their folds match; e.g. 'A' (0x41) + 32 gives 'a' (0x61).
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if (c < 0x100) {
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
    if (c == 0xB5) return 0x3BC;  // micro sign folds to Greek mu
    return c;
  }
  if (c < 0x180) {
    if (c == 0x178) return 0xFF;
    if (c == 0x17F) return 's';
    // In these ranges a pair is an even code point followed by the odd one, so c | 1 sends both to
    // the odd one: 0x100 and 0x101 both give 0x101.
    if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) {
      return c | 1;
    }
    // Here pairs start on an odd code point, so odd ones step up by one: 0x139 and 0x13A both give
    // 0x13A.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c + 1 : c;
    return c;
  }
  if (c >= 0x370 && c < 0x400) {
    if ((c >= 0x391 && c <= 0x3A1) || (c >= 0x3A3 && c <= 0x3AB)) return c + 32;
    if (c == 0x3C2) return 0x3C3;
    if (c == 0x386) return 0x3AC;
    if (c >= 0x388 && c <= 0x38A) return c + 37;
    if (c == 0x38C) return 0x3CC;
    if (c == 0x38E || c == 0x38F) return c + 63;
    return c;
  }
  if (c >= 0x400 && c < 0x500) {
    // 0x400 + 80 = 0x450; the range 0x410..0x42F moves up by 32 on the next line.
    if (c <= 0x40F) return c + 80;
    if (c <= 0x42F) return c + 32;
    if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x4FF)) {
      return c | 1;
    }
    return c;
  }
  if (c == 0x212A) return 'k';
  if (c == 0x212B) return 0xE5;
  return c;
}

// Next unit of s at i: a decoded code point, or for an invalid byte a value above U+10FFFF
// that keeps the byte, so that invalid bytes compare only with themselves.
char32_t nextUnit(std::string_view s, std::size_t& i) {
  std::size_t len = utf8::sequenceLength(bytes(s) + i, s.size() - i);
  // foldRune returns such values unchanged, so an invalid 0xFF equals only another 0xFF and never
  // any real character.
  if (len == 0) return 0x110000 + static_cast<unsigned char>(s[i++]);
  char32_t c = utf8::decode(bytes(s) + i, len);
  i += len;
  return c;
}

std::string repair(std::string_view s, bool perRun) {
  std::string out;
  out.reserve(s.size());
  const unsigned char* p = bytes(s);
  std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t start = i;
    while (i < n && p[i] < 0x80) ++i;
    std::size_t len = 0;
    while (i < n && (len = utf8::sequenceLength(p + i, n - i)) != 0) i += len;
    out.append(s.data() + start, i - start);
    if (i >= n) break;
    // p[i] begins no well-formed sequence.
    if (perRun) {
      while (i < n && utf8::sequenceLength(p + i, n - i) == 0) ++i;
      out.append(utf8::kReplacement);
    } else {
      out.append(utf8::kReplacement);
      ++i;
    }
  }
  return out;
}

}  // namespace

// Returns a view into the caller's buffer, so it is valid only as long as s is; each pass of a
// loop removes one character, at most three bytes.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    std::size_t n = leadingSpace(s);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    std::size_t n = trailingSpace(s);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string repairUtf8Runs(std::string_view s) { return repair(s, true); }
std::string repairUtf8Bytes(std::string_view s) { return repair(s, false); }

std::string capText(std::string s) {
  // A 524,289-byte text comes back as 524,288 bytes plus the 12 bytes of "\n[truncated]", 524,300
  // in all.
  if (s.size() > kTextCap) {
    s.resize(kTextCap);
    s.append("\n[truncated]");
  }
  return s;
}

std::string consoleText(std::string_view s) {
  std::size_t shown = s.size();
  if (shown > kConsoleTextLimit) {
    shown = kConsoleTextLimit;
    // Not inside a UTF-8 sequence: back up over continuation bytes (at most three).
    for (int i = 0; i < 3 && (static_cast<unsigned char>(s[shown]) & 0xC0) == 0x80; ++i) --shown;
  }
  std::string out;
  // The extra 24 bytes leave room for the "… (N bytes)" suffix.
  out.reserve(shown + 24);
  for (std::size_t i = 0; i < shown; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) {
      out.push_back('?');
    } else if (b == 0xC2 && i + 1 < shown && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      out.push_back('?');  // U+0080 to U+009F
      ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  // The length reported is that of the whole input, not of the part shown.
  if (shown < s.size()) out.append("\u2026 (").append(std::to_string(s.size())).append(" bytes)");
  return out;
}

std::string exitStatusText(std::uint32_t status) {
  char buf[32];
  std::string out = "exit status ";
  // Status values of 65536 and up go out in hexadecimal, e.g. 0xC0000005 as "0xc0000005"; to_chars
  // writes lower-case hex digits.
  if (status < 65536) {
    auto r = std::to_chars(buf, buf + sizeof buf, status);
    out.append(buf, r.ptr);
  } else {
    out.append("0x");
    auto r = std::to_chars(buf, buf + sizeof buf, status, 16);
    out.append(buf, r.ptr);
  }
  return out;
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    // Only 'A'..'Z' are lowered, so '[' and '{', 0x20 apart, still differ.
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[j]);
    // When both bytes are ASCII, this path skips decoding.
    if (x < 0x80 && y < 0x80) {
      if (x != y && foldRune(x) != foldRune(y)) return false;
      ++i;
      ++j;
      continue;
    }
    // The two sides are decoded separately, so i and j can move by different amounts: the two-byte
    // long s matches the one-byte 's'.
    char32_t cx = nextUnit(a, i);
    char32_t cy = nextUnit(b, j);
    if (cx != cy && foldRune(cx) != foldRune(cy)) return false;
  }
  // Both strings must be used up, so "ab" vs "abc" is false.
  return i == a.size() && j == b.size();
}

std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string hexLower(std::string_view in) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Each byte becomes two characters, so the output is exactly twice the input's length.
  std::string out(in.size() * 2, '\0');
  for (std::size_t i = 0; i < in.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    out[2 * i] = kDigits[c >> 4];
    out[2 * i + 1] = kDigits[c & 15];
  }
  return out;
}

}  // namespace ostrel::text
