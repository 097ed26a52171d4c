#include "base/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) && !defined(OSTREL_JSON_PORTABLE_SCAN)
#include <emmintrin.h>
#endif

#include "base/base64.h"
#include "base/utf8.h"

namespace ostrel {
namespace {

// Output buffer: the target string is grown ahead of the writing position (doubling) and cut to
// the written length at the end. Writers ask for the worst case of what they are about to
// write, then store through a raw pointer.
class Sink {
 public:
  Sink(std::string& out, std::size_t hint) : s_(out) {
    std::size_t used = s_.size();
    extend(used + hint);
    p_ = s_.data() + used;
    end_ = s_.data() + s_.size();
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink() { s_.resize(static_cast<std::size_t>(p_ - s_.data())); }

  // Returns room for at least n bytes at the writing position.
  char* room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) grow(n);
    return p_;
  }
  void commit(char* p) { p_ = p; }
  void put(char c) {
    *room(1) = c;
    ++p_;
  }
  void put(const char* text, std::size_t n) {
    std::memcpy(room(n), text, n);
    p_ += n;
  }

 private:
  void grow(std::size_t n) {
    std::size_t used = static_cast<std::size_t>(p_ - s_.data());
    std::size_t want = s_.size() * 2;
    if (want < used + n) want = used + n;
    if (want < 256) want = 256;
    extend(want);
    p_ = s_.data() + used;
    end_ = s_.data() + s_.size();
  }

  // Makes the string `size` bytes long; the new bytes are written before they are read, so
  // where the library allows it they are not zero-filled first.
  void extend(std::size_t size) {
#if defined(__cpp_lib_string_resize_and_overwrite)
    s_.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
#else
    s_.resize(size);
#endif
  }

  std::string& s_;
  char* p_;
  char* end_;
};

struct Escape {
  char text[6];
  std::uint8_t length;
};

constexpr std::array<Escape, 128> makeEscapeTable() {
  constexpr char kHex[] = "0123456789abcdef";
  std::array<Escape, 128> t{};
  for (int c = 0; c < 128; ++c) {
    t[c] = Escape{{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]}, 6};
  }
  t['"'] = Escape{{'\\', '"'}, 2};
  t['\\'] = Escape{{'\\', '\\'}, 2};
  t['\b'] = Escape{{'\\', 'b'}, 2};
  t['\f'] = Escape{{'\\', 'f'}, 2};
  t['\n'] = Escape{{'\\', 'n'}, 2};
  t['\r'] = Escape{{'\\', 'r'}, 2};
  t['\t'] = Escape{{'\\', 't'}, 2};
  return t;
}
constexpr std::array<Escape, 128> kEscape = makeEscapeTable();

// Finding the bytes that need attention, a block at a time: 16 bytes with SSE2 (every x86-64
// build), else 8 bytes in a 64-bit word (the 32-bit build; OSTREL_JSON_PORTABLE_SCAN selects it
// anywhere, so that its tests run on every build). The mask has bit k set when byte k
// of the block needs attention (its lowest set bit is exact; bits above it may be spurious).
#if defined(__SSE2__) && !defined(OSTREL_JSON_PORTABLE_SCAN)
constexpr std::size_t kBlock = 16;
constexpr std::size_t kMaskBitsPerByte = 1;
inline std::uint32_t attentionMask(const unsigned char* s) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  // A signed comparison with 0x20 catches the control characters and every byte >= 0x80.
  // '"' 0x22 and '&' 0x26 differ only in bit 2, '<' 0x3C and '>' 0x3E only in bit 1, so
  // setting that bit first finds each pair with one comparison.
  __m128i low = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  __m128i quoteAmp = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x04)), _mm_set1_epi8(0x26));
  __m128i angle = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x02)), _mm_set1_epi8(0x3E));
  __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  __m128i hit = _mm_or_si128(_mm_or_si128(low, quoteAmp), _mm_or_si128(angle, backslash));
  return static_cast<std::uint32_t>(_mm_movemask_epi8(hit));
}
inline int firstAttention(std::uint32_t mask) { return __builtin_ctz(mask); }
#else
constexpr std::size_t kBlock = 8;
constexpr std::size_t kMaskBitsPerByte = 8;
inline std::uint64_t attentionMask(const unsigned char* s) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::uint64_t w;
  std::memcpy(&w, s, 8);  // little-endian: byte k of the block is bits 8k..8k+7
  auto hasZero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  std::uint64_t any = w & kHigh;                          // non-ASCII
  any |= (w - kOnes * 0x20) & ~w & kHigh;                 // control characters
  any |= hasZero((w ^ (kOnes * 0x22)) & (kOnes * 0xFB));  // '"' 0x22 and '&' 0x26
  any |= hasZero((w ^ (kOnes * 0x3C)) & (kOnes * 0xFD));  // '<' 0x3C and '>' 0x3E
  any |= hasZero(w ^ (kOnes * 0x5C));                     // '\\'
  return any;
}
inline int firstAttention(std::uint64_t mask) { return __builtin_ctzll(mask) / 8; }
#endif

// Copies n < 16 bytes with fixed-size moves (two overlapping ones), not a library call.
[[gnu::always_inline]] inline void copyShort(unsigned char* to, const unsigned char* from, std::size_t n) {
  if (n >= 8) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else if (n >= 2) {
    std::memcpy(to, from, 2);
    std::memcpy(to + n - 2, from + n - 2, 2);
  } else if (n == 1) {
    to[0] = from[0];
  }
}

// Room a string literal of n bytes may need: six per byte, the quotes, and one block of slack
// for the block-wide stores.
constexpr std::size_t literalRoom(std::size_t n) { return 6 * n + 2 + kBlock; }

// Writes the literal for n bytes at s into p, which has literalRoom(n) bytes. Returns the end.
// `readable` (at least n) is how many bytes from s may be loaded: a std::string's buffer holds
// capacity() + 1 bytes, so the last block of a short string can be loaded in place, its bytes
// past the end masked off, instead of being copied out first.
[[gnu::always_inline]] inline char* writeString(char* p, const unsigned char* s, std::size_t n,
                                                std::size_t readable) {
  *p++ = '"';
  std::size_t i = 0;
  while (true) {
    // Copy clean bytes a block at a time up to the next byte that needs attention. Each block
    // is stored whole; only the clean part of it counts.
    while (true) {
      std::size_t rest = n - i;
      if (rest >= kBlock) {
        auto mask = attentionMask(s + i);
        std::memcpy(p, s + i, kBlock);
        if (mask == 0) {
          p += kBlock;
          i += kBlock;
          continue;
        }
        int k = firstAttention(mask);
        p += k;
        i += static_cast<std::size_t>(k);
        break;
      }
      if (rest == 0) {
        *p++ = '"';
        return p;
      }
      decltype(attentionMask(s)) mask;
      if (readable - i >= kBlock) {
        mask = attentionMask(s + i) & ((decltype(mask)(1) << (rest * kMaskBitsPerByte)) - 1);
        std::memcpy(p, s + i, kBlock);
      } else if (kMaskBitsPerByte == 1 && n >= kBlock) {
        // The last block of the text ends exactly at its end; it starts before s + i, so its
        // mask is shifted past the bytes already written. (Only with the exact SSE2 mask: the
        // word-wise mask may carry a spurious bit up from a byte below s + i.)
        mask = attentionMask(s + n - kBlock) >> ((kBlock - rest) * kMaskBitsPerByte);
        copyShort(reinterpret_cast<unsigned char*>(p), s + i, rest);
      } else {
        unsigned char tail[kBlock];
        std::memset(tail, 'a', kBlock);  // clean filler
        copyShort(tail, s + i, rest);
        mask = attentionMask(tail);
        std::memcpy(p, tail, kBlock);
      }
      if (mask == 0) {
        p += rest;
        *p++ = '"';
        return p;
      }
      int k = firstAttention(mask);
      p += k;
      i += static_cast<std::size_t>(k);
      break;
    }
    // s[i] needs attention: escape it, or check the UTF-8 run that starts here.
    unsigned char c = s[i];
    if (c < 0x80) {
      const Escape& e = kEscape[c];
      std::memcpy(p, e.text, 6);
      p += e.length;
      ++i;
      continue;
    }
    do {
      // Two-byte letters and the three-byte ranges without exceptions (E1..EC, EE..EF) are
      // checked here; the rest by the full rules.
      auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
      std::size_t len;
      if (c >= 0xC2 && c <= 0xDF && n - i >= 2 && cont(s[i + 1])) {
        len = 2;
      } else if (c >= 0xE1 && c <= 0xEF && c != 0xED && n - i >= 3 && cont(s[i + 1]) &&
                 cont(s[i + 2])) {
        len = 3;
      } else {
        len = utf8::sequenceLength(s + i, n - i);
      }
      if (len == 0) {
        std::memcpy(p, "\\ufffd", 6);
        p += 6;
        ++i;
      } else if (len == 3 && c == 0xE2 && s[i + 1] == 0x80 && (s[i + 2] & 0xFE) == 0xA8) {
        std::memcpy(p, s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
        p += 6;
        i += 3;
      } else {
        for (std::size_t k = 0; k < len; ++k) p[k] = static_cast<char>(s[i + k]);
        p += len;
        i += len;
      }
    } while (i < n && (c = s[i]) >= 0x80);
  }
}

// Writes a number in the shortest round-trip form; p has room for 32 bytes.
char* writeNumber(char* p, double d) {
  if (!std::isfinite(d)) {
    std::memcpy(p, "null", 4);
    return p + 4;
  }
  if (d == 0) {
    if (std::signbit(d)) *p++ = '-';
    *p++ = '0';
    return p;
  }
  double magnitude = std::fabs(d);
  // Integers below 2^53 are exact, and no shorter digit string reads back as the same value.
  if (magnitude < 9007199254740992.0 && d == std::trunc(d)) {
    return std::to_chars(p, p + 32, static_cast<std::int64_t>(d)).ptr;
  }
  // Below 2^53 a value that is not an integer has digits after the point in every
  // representation that reads back as it, so the shortest fixed notation has the same digits
  // as the shortest scientific one, point placed and zeros padded exactly as written below.
  // (From 2^53 up the fixed notation would spell out the exact integer instead.)
  if (magnitude >= 1e-6 && magnitude < 9007199254740992.0) {
    return std::to_chars(p, p + 32, d, std::chars_format::fixed).ptr;
  }
  char buf[40];
  char* end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr;
  // buf holds [-]D[.DDD]e(+|-)XX
  const char* q = buf;
  bool negative = *q == '-';
  if (negative) ++q;
  char digits[24];
  std::size_t count = 0;
  while (*q != 'e') {
    if (*q != '.') digits[count++] = *q;
    ++q;
  }
  const char* expText = q + 1;
  int exponent = 0;
  std::from_chars(expText[0] == '+' ? expText + 1 : expText, end, exponent);
  if (magnitude >= 1e-6 && magnitude < 1e21) {
    if (negative) *p++ = '-';
    int point = exponent + 1;  // digits before the decimal point
    if (point <= 0) {
      *p++ = '0';
      *p++ = '.';
      for (int k = 0; k < -point; ++k) *p++ = '0';
      std::memcpy(p, digits, count);
      p += count;
    } else if (static_cast<std::size_t>(point) >= count) {
      std::memcpy(p, digits, count);
      p += count;
      for (std::size_t k = count; k < static_cast<std::size_t>(point); ++k) *p++ = '0';
    } else {
      std::memcpy(p, digits, static_cast<std::size_t>(point));
      p += point;
      *p++ = '.';
      std::memcpy(p, digits + point, count - static_cast<std::size_t>(point));
      p += count - static_cast<std::size_t>(point);
    }
    return p;
  }
  // Exponent form: the mantissa as written, then the exponent without leading zeros.
  std::size_t mantissa = static_cast<std::size_t>(expText - 1 - buf);
  std::memcpy(p, buf, mantissa);
  p += mantissa;
  *p++ = 'e';
  *p++ = exponent < 0 ? '-' : '+';
  return std::to_chars(p, p + 8, exponent < 0 ? -exponent : exponent).ptr;
}

void putString(Sink& sink, std::string_view s) {
  char* p = sink.room(literalRoom(s.size()));
  sink.commit(writeString(p, reinterpret_cast<const unsigned char*>(s.data()), s.size(), s.size()));
}

void putString(Sink& sink, const std::string& s) {
  char* p = sink.room(literalRoom(s.size()));
  sink.commit(
      writeString(p, reinterpret_cast<const unsigned char*>(s.data()), s.size(), s.capacity() + 1));
}

// The double a number value stands for (the writers treat every number as a double).
inline double numberOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer:
      return static_cast<double>(*v.get_ptr<const Json::number_integer_t*>());
    case Json::value_t::number_unsigned:
      return static_cast<double>(*v.get_ptr<const Json::number_unsigned_t*>());
    default:
      return *v.get_ptr<const Json::number_float_t*>();
  }
}

void putNumber(Sink& sink, double d) { sink.commit(writeNumber(sink.room(32), d)); }

void newline(Sink& sink, int depth) {
  std::size_t n = 1 + 2 * static_cast<std::size_t>(depth);
  char* p = sink.room(n);
  *p = '\n';
  std::memset(p + 1, ' ', n - 1);
  sink.commit(p + n);
}

template <bool kIndent>
void writeValue(Sink& sink, const Json& v, int depth) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      sink.put("null", 4);
      return;
    case Json::value_t::boolean:
      if (*v.get_ptr<const Json::boolean_t*>()) {
        sink.put("true", 4);
      } else {
        sink.put("false", 5);
      }
      return;
    case Json::value_t::number_integer:
      putNumber(sink, static_cast<double>(*v.get_ptr<const Json::number_integer_t*>()));
      return;
    case Json::value_t::number_unsigned:
      putNumber(sink, static_cast<double>(*v.get_ptr<const Json::number_unsigned_t*>()));
      return;
    case Json::value_t::number_float:
      putNumber(sink, *v.get_ptr<const Json::number_float_t*>());
      return;
    case Json::value_t::string:
      putString(sink, *v.get_ptr<const Json::string_t*>());
      return;
    case Json::value_t::binary: {
      // Byte strings never come from parsing; written as base64 text, the usual JSON form.
      const auto& b = *v.get_ptr<const Json::binary_t*>();
      putString(sink, std::string_view(encodeBase64(
                          std::string_view(reinterpret_cast<const char*>(b.data()), b.size()))));
      return;
    }
    case Json::value_t::array: {
      const auto& items = *v.get_ptr<const Json::array_t*>();
      if (items.empty()) {
        sink.put("[]", 2);
        return;
      }
      sink.put('[');
      bool first = true;
      for (const Json& item : items) {
        if (!first) sink.put(',');
        first = false;
        if constexpr (kIndent) newline(sink, depth + 1);
        writeValue<kIndent>(sink, item, depth + 1);
      }
      if constexpr (kIndent) newline(sink, depth);
      sink.put(']');
      return;
    }
    case Json::value_t::object: {
      // The map orders keys by std::string's comparison, which compares bytes as unsigned.
      const auto& members = *v.get_ptr<const Json::object_t*>();
      if (members.empty()) {
        sink.put("{}", 2);
        return;
      }
      if constexpr (kIndent) {
        sink.put('{');
        bool first = true;
        for (const auto& [key, item] : members) {
          if (!first) sink.put(',');
          first = false;
          newline(sink, depth + 1);
          putString(sink, key);
          sink.put(": ", 2);
          writeValue<kIndent>(sink, item, depth + 1);
        }
      } else {
        // This loop is the writer's hot path: the separator, the key, the colon and a string or
        // number value go under one reservation, without a call per member.
        char separator = '{';
        for (const auto& member : members) {
          const std::string& key = member.first;
          const Json& item = member.second;
          std::size_t keyRoom = literalRoom(key.size()) + 2;
          const auto* keyData = reinterpret_cast<const unsigned char*>(key.data());
          char* p;
          switch (item.type()) {
            case Json::value_t::string: {
              const auto& text = *item.get_ptr<const Json::string_t*>();
              p = sink.room(keyRoom + literalRoom(text.size()));
              *p++ = separator;
              p = writeString(p, keyData, key.size(), key.capacity() + 1);
              *p++ = ':';
              p = writeString(p, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                              text.capacity() + 1);
              sink.commit(p);
              break;
            }
            case Json::value_t::number_integer:
            case Json::value_t::number_unsigned:
            case Json::value_t::number_float: {
              p = sink.room(keyRoom + 32);
              *p++ = separator;
              p = writeString(p, keyData, key.size(), key.capacity() + 1);
              *p++ = ':';
              sink.commit(writeNumber(p, numberOf(item)));
              break;
            }
            case Json::value_t::null:
            case Json::value_t::boolean: {
              p = sink.room(keyRoom + 5);
              *p++ = separator;
              p = writeString(p, keyData, key.size(), key.capacity() + 1);
              *p++ = ':';
              if (item.is_null()) {
                std::memcpy(p, "null", 4);
                p += 4;
              } else if (*item.get_ptr<const Json::boolean_t*>()) {
                std::memcpy(p, "true", 4);
                p += 4;
              } else {
                std::memcpy(p, "false", 5);
                p += 5;
              }
              sink.commit(p);
              break;
            }
            default:
              p = sink.room(keyRoom);
              *p++ = separator;
              p = writeString(p, keyData, key.size(), key.capacity() + 1);
              *p++ = ':';
              sink.commit(p);
              writeValue<kIndent>(sink, item, depth + 1);
              break;
          }
          separator = ',';
        }
      }
      if constexpr (kIndent) newline(sink, depth);
      sink.put('}');
      return;
    }
  }
}

// An estimate of the compact form's length, so that a large document is written into one
// buffer instead of being copied at each doubling. Walking the whole DOM twice would cost more
// than the copies, so lists and objects with many entries are measured on their first few
// entries and the result scaled by their count (documents such as inventories are lists of
// records of one shape). Only a hint: the writer still checks room for every token.
constexpr std::size_t kSampledEntries = 8;

std::size_t estimateCanonical(const Json& v);

inline std::size_t estimateString(const std::string& s) { return s.size() + s.size() / 8 + 2; }

inline std::size_t estimateMember(const std::string& key, const Json& item) {
  std::size_t n = key.size() + 4;
  switch (item.type()) {
    case Json::value_t::string:
      return n + estimateString(*item.get_ptr<const Json::string_t*>());
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
      return n + estimateCanonical(item);
    default:
      return n + 12;
  }
}

template <typename Container, typename Measure>
std::size_t estimateEntries(const Container& entries, Measure measure) {
  std::size_t n = 2;
  std::size_t seen = 0;
  for (const auto& entry : entries) {
    if (seen == kSampledEntries) return n + (n - 2) * (entries.size() - seen) / seen;
    n += 1 + measure(entry);
    ++seen;
  }
  return n;
}

std::size_t estimateCanonical(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return estimateString(*v.get_ptr<const Json::string_t*>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return 12;
    case Json::value_t::array:
      return estimateEntries(*v.get_ptr<const Json::array_t*>(),
                             [](const Json& item) { return estimateCanonical(item); });
    case Json::value_t::object:
      return estimateEntries(*v.get_ptr<const Json::object_t*>(), [](const auto& member) {
        return estimateMember(member.first, member.second);
      });
    case Json::value_t::binary:
      return v.get_ptr<const Json::binary_t*>()->size() * 4 / 3 + 6;
    default:
      return 5;
  }
}

// Builds the DOM through nlohmann's own builder, keeping the error text and refusing nesting
// deeper than kMaxJsonDepth (the DOM's copy and comparison recurse once per level).
class DomBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  explicit DomBuilder(Json& root) : json_sax_dom_parser(root, false) {}

  bool start_object(std::size_t n) { return enter() && json_sax_dom_parser::start_object(n); }
  bool start_array(std::size_t n) { return enter() && json_sax_dom_parser::start_array(n); }
  bool end_object() {
    --depth_;
    return json_sax_dom_parser::end_object();
  }
  bool end_array() {
    --depth_;
    return json_sax_dom_parser::end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view text = ex.what();
    // nlohmann prefixes "[json.exception.parse_error.101] "; the rest reads on its own.
    if (text.starts_with("[json.exception.")) {
      std::size_t close = text.find("] ");
      if (close != std::string_view::npos) text.remove_prefix(close + 2);
    }
    message = std::string(text);
    return false;
  }

  std::string message;

 private:
  bool enter() {
    if (++depth_ > kMaxJsonDepth) {
      message = "parse error: nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
      return false;
    }
    return true;
  }
  std::size_t depth_ = 0;
};

}  // namespace

std::string writeCanonical(const Json& value) {
  std::string out;
  appendCanonical(out, value);
  return out;
}

void appendCanonical(std::string& out, const Json& value) {
  Sink sink(out, estimateCanonical(value) + 64);
  writeValue<false>(sink, value, 0);
}

std::string writeIndented(const Json& value) {
  std::string out;
  Sink sink(out, 256);
  writeValue<true>(sink, value, 0);
  return out;
}

void appendJsonString(std::string& out, std::string_view text) {
  Sink sink(out, literalRoom(text.size()));
  putString(sink, text);
}

void appendJsonNumber(std::string& out, double number) {
  Sink sink(out, 32);
  putNumber(sink, number);
}

bool parseJson(std::string_view text, Json& out, std::string* error) {
  Json result;
  std::string message;
  std::size_t nul = text.find('\0');
  if (text.starts_with("\xEF\xBB\xBF")) {
    // nlohmann skips a byte-order mark; a document that starts with one is not plain JSON.
    message =
        "parse error at line 1, column 1: syntax error while parsing value - "
        "unexpected byte-order mark";
  } else if (nul != std::string_view::npos) {
    // nlohmann takes a NUL byte between tokens for the end of the input, which would accept
    // anything after it; JSON text holds no NUL byte anywhere.
    message = "parse error at byte " + std::to_string(nul) + ": unexpected NUL byte";
  } else {
    DomBuilder builder(result);
    if (Json::sax_parse(text.begin(), text.end(), &builder)) {
      out = std::move(result);
      return true;
    }
    message = std::move(builder.message);
    if (message.empty()) message = "parse error";
  }
  if (error != nullptr) *error = std::move(message);
  return false;
}

}  // namespace ostrel
