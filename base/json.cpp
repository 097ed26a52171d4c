#include "base/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/base64.h"
#include "base/utf8.h"

namespace ostrel {
namespace {

// Output buffer: the target string is grown ahead of the writing position (doubling, so each
// byte is zero-filled at most a few times) and cut to the written length at the end. Writers
// ask for the worst case of what they are about to write, then store through a raw pointer.
class Sink {
 public:
  Sink(std::string& out, std::size_t hint) : s_(out), used_(out.size()) {
    s_.resize(used_ + hint);
    p_ = s_.data() + used_;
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
  void put(char c) { *room(1) = c; ++p_; }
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
    s_.resize(want);
    p_ = s_.data() + used;
    end_ = s_.data() + s_.size();
  }

  std::string& s_;
  std::size_t used_;
  char* p_;
  char* end_;
};

// What each byte needs inside a string literal: 0 nothing, 1 an escape, 2 UTF-8 checking.
constexpr std::array<std::uint8_t, 256> makeAttentionTable() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}
constexpr std::array<std::uint8_t, 256> kAttention = makeAttentionTable();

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

// Whether any of the 8 bytes in w needs attention (may answer yes for a clean word only in
// ways the byte loop then sorts out; never answers no for a word that needs attention).
inline bool wordNeedsAttention(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  auto hasZero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  std::uint64_t any = w & kHigh;                       // non-ASCII
  any |= (w - kOnes * 0x20) & ~w & kHigh;              // control characters
  any |= hasZero((w ^ (kOnes * 0x22)) & (kOnes * 0xFB));  // '"' 0x22 and '&' 0x26
  any |= hasZero((w ^ (kOnes * 0x3C)) & (kOnes * 0xFD));  // '<' 0x3C and '>' 0x3E
  any |= hasZero(w ^ (kOnes * 0x5C));                  // '\\'
  return any != 0;
}

// Writes the literal for n bytes at s; p has room for 6 * n + 2 bytes. Returns the new end.
char* writeString(char* p, const unsigned char* s, std::size_t n) {
  *p++ = '"';
  std::size_t i = 0;
  while (i < n) {
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s + i, 8);
      if (wordNeedsAttention(w)) break;
      std::memcpy(p, &w, 8);
      p += 8;
      i += 8;
    }
    while (i < n && kAttention[s[i]] == 0) *p++ = static_cast<char>(s[i++]);
    if (i >= n) break;
    unsigned char c = s[i];
    if (c < 0x80) {
      const Escape& e = kEscape[c];
      std::memcpy(p, e.text, 6);
      p += e.length;
      ++i;
      continue;
    }
    std::size_t len = utf8::sequenceLength(s + i, n - i);
    if (len == 0) {
      std::memcpy(p, "\\ufffd", 6);
      p += 6;
      ++i;
    } else if (len == 3 && c == 0xE2 && s[i + 1] == 0x80 && (s[i + 2] & 0xFE) == 0xA8) {
      std::memcpy(p, s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      p += 6;
      i += 3;
    } else {
      std::memcpy(p, s + i, len);
      p += len;
      i += len;
    }
  }
  *p++ = '"';
  return p;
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
  char* p = sink.room(6 * s.size() + 2);
  sink.commit(writeString(p, reinterpret_cast<const unsigned char*>(s.data()), s.size()));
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
      putString(sink, encodeBase64(std::string_view(reinterpret_cast<const char*>(b.data()),
                                                    b.size())));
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
      sink.put('{');
      bool first = true;
      for (const auto& [key, item] : members) {
        if (!first) sink.put(',');
        first = false;
        if constexpr (kIndent) newline(sink, depth + 1);
        putString(sink, key);
        if constexpr (kIndent) {
          sink.put(": ", 2);
        } else {
          sink.put(':');
        }
        writeValue<kIndent>(sink, item, depth + 1);
      }
      if constexpr (kIndent) newline(sink, depth);
      sink.put('}');
      return;
    }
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
  Sink sink(out, 256);
  writeValue<false>(sink, value, 0);
}

std::string writeIndented(const Json& value) {
  std::string out;
  Sink sink(out, 256);
  writeValue<true>(sink, value, 0);
  return out;
}

void appendJsonString(std::string& out, std::string_view text) {
  Sink sink(out, 6 * text.size() + 2);
  putString(sink, text);
}

void appendJsonNumber(std::string& out, double number) {
  Sink sink(out, 32);
  putNumber(sink, number);
}

bool parseJson(std::string_view text, Json& out, std::string* error) {
  Json result;
  std::string message;
  if (text.starts_with("\xEF\xBB\xBF")) {
    // nlohmann skips a byte-order mark; a document that starts with one is not plain JSON.
    message = "parse error at line 1, column 1: syntax error while parsing value - "
              "unexpected byte-order mark";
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
