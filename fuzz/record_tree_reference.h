// The record decoder as it was first written: the whole document parsed into a tree that keeps
// every member in input order, then applied to the bindings. It costs memory in proportion to
// the document, so the agent no longer uses it; the differential fuzz target keeps it as the
// reference that the streaming decoder's results and error texts must equal.
#pragma once

#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.h"
#include "base/text.h"
#include "base/utf8.h"

namespace ostrel {

// A parsed JSON value that keeps object members in input order, duplicates included (the DOM
// that the writers use keeps one member per key, in key order, which loses what "the later key
// wins" needs).
struct OrderedValue {
  enum class Type : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
  Type type = Type::kNull;
  bool boolean = false;
  // Numbers stay as their literal text; converting them is left to applyMember, which also quotes
  // this text in mismatch errors.
  std::string text;                 // a string's value, or a number's literal as written
  // For an object, keys[m] names items[m]; object() pushes both together, so the two vectors
  // always have the same length.
  std::vector<std::string> keys;    // an object's member keys
  std::vector<OrderedValue> items;  // an array's elements, or an object's member values
};

namespace tree_reference {

// Counts open containers: the top-level array or object is at depth 1, so 1001 nested brackets
// fail.
constexpr std::size_t kMaxDepth = 1000;

// Bytes that end a run of plain string content: '"', '\\', control characters, non-ASCII.
constexpr std::array<bool, 256> makeStopTable() {
  // Marks the bytes that make string() stop its fast copy loop and inspect the byte.
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  t['"'] = t['\\'] = true;
  return t;
}
constexpr std::array<bool, 256> kStop = makeStopTable();

// Returns the value of one hex digit of either case, or -1, which hex4 treats as a malformed
// escape.
inline int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A strict JSON parser (RFC 8259) into OrderedValue.
class Parser {
 public:
  // Keeps a pointer into text without copying it, so the text must outlive the parser.
  explicit Parser(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()) {}

  // Exactly one value with optional JSON white space around it; e.g. "{} x" fails with "unexpected
  // character 'x' after the value" at byte 3.
  Result<void> parse(OrderedValue& out) {
    skipSpace();
    if (!value(out, 0)) return fail(std::move(error_));
    skipSpace();
    if (i_ != n_) {
      syntax("unexpected " + describe(i_) + " after the value");
      return fail(std::move(error_));
    }
    return {};
  }

 private:
  // Records a syntax error at the current position and returns false.
  bool syntax(const std::string& what) {
    // The "invalid JSON:" prefix is what the differential fuzz target checks to tell syntax errors
    // from type mismatches.
    error_ = "invalid JSON: syntax error at byte " + std::to_string(i_) + ": " + what;
    return false;
  }
  // A byte-order mark is only named at offset 0; printable ASCII other than space is quoted, and
  // everything else is shown in hex, e.g. a newline as "byte 0x0a".
  std::string describe(std::size_t at) const {
    if (at >= n_) return "end of input";
    unsigned char c = p_[at];
    if (at == 0 && n_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) return "byte-order mark";
    if (c > 0x20 && c < 0x7F) return std::string("character '") + static_cast<char>(c) + "'";
    static constexpr char kHex[] = "0123456789abcdef";
    return std::string("byte 0x") + kHex[c >> 4] + kHex[c & 15];
  }
  bool unexpected() { return syntax("unexpected " + describe(i_)); }

  // Only the four JSON white-space bytes are skipped, not other Unicode spaces.
  void skipSpace() {
    while (i_ < n_ && (p_[i_] == ' ' || p_[i_] == '\t' || p_[i_] == '\n' || p_[i_] == '\r')) ++i_;
  }

  // Depth grows only when a container opens; scalars are read at their parent's depth.
  bool value(OrderedValue& out, std::size_t depth) {
    if (i_ >= n_) return unexpected();
    switch (p_[i_]) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"':
        out.type = OrderedValue::Type::kString;
        return string(out.text);
      case 't':
        return literal("true", out, OrderedValue::Type::kBool, true);
      case 'f':
        return literal("false", out, OrderedValue::Type::kBool, false);
      case 'n':
        return literal("null", out, OrderedValue::Type::kNull, false);
      default:
        if (p_[i_] == '-' || (p_[i_] >= '0' && p_[i_] <= '9')) return number(out);
        return unexpected();
    }
  }

  // Matches byte by byte, so "trUe" fails at 'U'. A letter after a complete word, as in "truex",
  // is left to the caller, which then rejects it as unexpected.
  bool literal(std::string_view word, OrderedValue& out, OrderedValue::Type type, bool b) {
    for (char c : word) {
      if (i_ >= n_ || p_[i_] != static_cast<unsigned char>(c)) return unexpected();
      ++i_;
    }
    out.type = type;
    out.boolean = b;
    return true;
  }

  // Follows the JSON number grammar: an optional minus, then a lone 0 or a run of digits, then an
  // optional fraction and exponent. "01" stops after the "0", and the caller rejects the "1"; "-"
  // and "1." fail here.
  bool number(OrderedValue& out) {
    std::size_t start = i_;
    auto digit = [&] { return i_ < n_ && p_[i_] >= '0' && p_[i_] <= '9'; };
    if (p_[i_] == '-') ++i_;
    if (!digit()) return unexpected();
    if (p_[i_] == '0') {
      ++i_;
    } else {
      while (digit()) ++i_;
    }
    if (i_ < n_ && p_[i_] == '.') {
      ++i_;
      if (!digit()) return unexpected();
      while (digit()) ++i_;
    }
    if (i_ < n_ && (p_[i_] == 'e' || p_[i_] == 'E')) {
      ++i_;
      if (i_ < n_ && (p_[i_] == '+' || p_[i_] == '-')) ++i_;
      if (!digit()) return unexpected();
      while (digit()) ++i_;
    }
    out.type = OrderedValue::Type::kNumber;
    out.text.assign(reinterpret_cast<const char*>(p_ + start), i_ - start);
    return true;
  }

  // Reads four hex digits at i_ (after "\u"); -1 when they are not there.
  long hex4() {
    if (n_ - i_ < 4) return -1;
    long v = 0;
    for (int k = 0; k < 4; ++k) {
      int h = hexValue(p_[i_ + k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  // Copies runs of plain bytes in bulk and handles each stop byte separately; i_ must point at the
  // opening quote.
  bool string(std::string& out) {
    ++i_;  // opening quote
    out.clear();
    while (true) {
      std::size_t start = i_;
      while (i_ < n_ && !kStop[p_[i_]]) ++i_;
      out.append(reinterpret_cast<const char*>(p_ + start), i_ - start);
      if (i_ >= n_) return syntax("unexpected end of input in string");
      unsigned char c = p_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) {
        return syntax("unexpected " + describe(i_) + " (a control character) in string");
      }
      // A valid multibyte sequence is copied as is; when sequenceLength returns 0, only that one
      // byte is replaced and scanning resumes at the next byte.
      if (c >= 0x80) {
        std::size_t len = utf8::sequenceLength(p_ + i_, n_ - i_);
        if (len == 0) {
          out.append(utf8::kReplacement);
          ++i_;
        } else {
          out.append(reinterpret_cast<const char*>(p_ + i_), len);
          i_ += len;
        }
        continue;
      }
      // A backslash escape.
      if (i_ + 1 >= n_) {
        ++i_;
        return syntax("unexpected end of input in string");
      }
      unsigned char e = p_[i_ + 1];
      i_ += 2;
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          long cp = hex4();
          if (cp < 0) return syntax("invalid \\u escape in string");
          i_ += 4;
          if (cp >= 0xD800 && cp <= 0xDBFF && n_ - i_ >= 6 && p_[i_] == '\\' && p_[i_ + 1] == 'u') {
            std::size_t save = i_;
            i_ += 2;
            long low = hex4();
            if (low >= 0xDC00 && low <= 0xDFFF) {
              i_ += 4;
              utf8::append(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
              break;
            }
            // If the next escape is not a low surrogate, it is parsed by the next loop pass, and
            // the lone high surrogate is replaced below.
            i_ = save;  // the next escape is read on its own
          }
          // Unpaired surrogates become U+FFFD instead of an error.
          if (cp >= 0xD800 && cp <= 0xDFFF) {
            out.append(utf8::kReplacement);
          } else {
            utf8::append(out, static_cast<char32_t>(cp));
          }
          break;
        }
        default:
          // Steps back so that the message and its byte offset name the escape letter, e.g.
          // "invalid escape character 'x' in string".
          i_ -= 1;
          return syntax("invalid escape " + describe(i_) + " in string");
      }
    }
  }

  // The depth check runs before the bracket is consumed, so the error offset is the bracket
  // itself. A trailing comma, as in "[1,]", fails when value() reaches ']'.
  bool array(OrderedValue& out, std::size_t depth) {
    if (depth > kMaxDepth) return syntax("nesting deeper than 1000 levels");
    out.type = OrderedValue::Type::kArray;
    ++i_;
    skipSpace();
    if (i_ < n_ && p_[i_] == ']') {
      ++i_;
      return true;
    }
    while (true) {
      skipSpace();
      out.items.emplace_back();
      if (!value(out.items.back(), depth)) return false;
      skipSpace();
      if (i_ >= n_) return unexpected();
      if (p_[i_] == ',') {
        ++i_;
        continue;
      }
      if (p_[i_] == ']') {
        ++i_;
        return true;
      }
      return unexpected();
    }
  }

  // Keys must be strings. Duplicate keys are kept as separate entries in input order, so the
  // applier can let the later one win.
  bool object(OrderedValue& out, std::size_t depth) {
    if (depth > kMaxDepth) return syntax("nesting deeper than 1000 levels");
    out.type = OrderedValue::Type::kObject;
    ++i_;
    skipSpace();
    if (i_ < n_ && p_[i_] == '}') {
      ++i_;
      return true;
    }
    while (true) {
      skipSpace();
      if (i_ >= n_ || p_[i_] != '"') return unexpected();
      out.keys.emplace_back();
      if (!string(out.keys.back())) return false;
      skipSpace();
      if (i_ >= n_ || p_[i_] != ':') return unexpected();
      ++i_;
      skipSpace();
      out.items.emplace_back();
      if (!value(out.items.back(), depth)) return false;
      skipSpace();
      if (i_ >= n_) return unexpected();
      if (p_[i_] == ',') {
        ++i_;
        continue;
      }
      if (p_[i_] == '}') {
        ++i_;
        return true;
      }
      return unexpected();
    }
  }

  const unsigned char* p_;
  std::size_t n_;
  // The read offset; every error message reports it as the byte position.
  std::size_t i_ = 0;
  std::string error_;
};

// Supplies the type words used in "cannot decode" messages; the "value" fallback is reached only
// by a value outside the enum.
inline const char* typeName(const OrderedValue& v) {
  switch (v.type) {
    case OrderedValue::Type::kNull:
      return "null";
    case OrderedValue::Type::kBool:
      return "bool";
    case OrderedValue::Type::kNumber:
      return "number";
    case OrderedValue::Type::kString:
      return "string";
    case OrderedValue::Type::kArray:
      return "array";
    case OrderedValue::Type::kObject:
      return "object";
  }
  return "value";
}

}  // namespace tree_reference

// Applies parsed members to the bindings that a record's bind function declares.
class RecordTreeApplier {
 public:
  // Runs bind on a fresh reader to collect its bindings, then applies the members in input order.
  // Exact key matches are tried before case-folded ones, and the first matching binding wins, so
  // "kind" reaches a binding keyed "Kind" only when none is keyed exactly "kind". Nested field
  // names are joined with dots, e.g. "job.id".
  static Result<void> apply(const OrderedValue& object,
                            const std::function<void(RecordReader&)>& bind,
                            const std::string& path) {
    RecordReader reader;
    bind(reader);
    auto& bindings = reader.bindings_;
    // Per binding, whether before() has already run for an object in this apply call, so duplicate
    // object keys merge into one record.
    std::vector<char> exists(bindings.size(), 0);  // object bindings: record created
    for (std::size_t m = 0; m < object.keys.size(); ++m) {
      const std::string& key = object.keys[m];
      const OrderedValue& v = object.items[m];
      std::size_t found = bindings.size();
      for (std::size_t b = 0; b < bindings.size(); ++b) {
        if (bindings[b].key == key) {
          found = b;
          break;
        }
      }
      if (found == bindings.size()) {
        for (std::size_t b = 0; b < bindings.size(); ++b) {
          if (text::equalFold(bindings[b].key, key)) {
            found = b;
            break;
          }
        }
      }
      if (found == bindings.size()) continue;  // unknown keys are ignored
      RecordReader::Binding& binding = bindings[found];
      std::string field =
          path.empty() ? std::string(binding.key) : path + "." + std::string(binding.key);
      // The first failure ends the walk; members applied before it keep their values.
      if (auto ok = applyMember(binding, v, field, exists[found]); !ok) return ok;
    }
    return {};
  }

 private:
  // Produces e.g. json: cannot decode number 1.5 into field "job.timeout_seconds" of type int32.
  static Failure<Error> mismatch(const OrderedValue& v, const std::string& field,
                                 const char* fieldType) {
    std::string text = "json: cannot decode ";
    text.append(tree_reference::typeName(v));
    if (v.type == OrderedValue::Type::kNumber) text.append(" ").append(v.text);
    text.append(" into field \"").append(field).append("\" of type ").append(fieldType);
    return fail(std::move(text));
  }

  static Result<void> applyMember(RecordReader::Binding& binding, const OrderedValue& v,
                                  const std::string& field, char& exists) {
    using Type = OrderedValue::Type;
    switch (binding.kind) {
      case RecordReader::Kind::kText:
        // A null leaves a text or int32 target untouched.
        if (v.type == Type::kNull) return {};
        if (v.type != Type::kString) return mismatch(v, field, "string");
        *binding.text = v.text;
        return {};
      case RecordReader::Kind::kInt32: {
        if (v.type == Type::kNull) return {};
        if (v.type != Type::kNumber) return mismatch(v, field, "int32");
        std::int32_t number = 0;
        const char* first = v.text.data();
        const char* last = first + v.text.size();
        // The whole literal must convert, so "1.0", "1e3" and "2147483648" are type mismatches,
        // not truncated or saturated.
        auto [end, ec] = std::from_chars(first, last, number);
        if (ec != std::errc() || end != last) return mismatch(v, field, "int32");
        *binding.number = number;
        return {};
      }
      case RecordReader::Kind::kObject:
        // A null calls onNull and clears the created flag only when onNull is set, so the next
        // object calls before() again. Without onNull, a null leaves the record as it was.
        if (v.type == Type::kNull) {
          if (binding.onNull) {
            binding.onNull();
            exists = 0;
          }
          return {};
        }
        if (v.type != Type::kObject) return mismatch(v, field, "object");
        if (!exists) {
          if (binding.before) binding.before();
          exists = 1;
        }
        return apply(v, binding.decode, field);
      case RecordReader::Kind::kList:
        if (v.type == Type::kNull) {
          if (binding.onNull) binding.onNull();
          return {};
        }
        if (v.type != Type::kArray) return mismatch(v, field, "array");
        // before() runs for every array under this key, so with duplicate keys only the last
        // array's elements remain, for a before() that clears, as in the fuzz targets.
        if (binding.before) binding.before();
        for (std::size_t i = 0; i < v.items.size(); ++i) {
          const OrderedValue& item = v.items[i];
          std::string itemField = field + "[" + std::to_string(i) + "]";
          // Elements are checked one at a time, so those before a bad element have already been
          // applied.
          if (item.type != Type::kNull && item.type != Type::kObject) {
            return mismatch(item, itemField, "object");
          }
          if (item.type == Type::kNull) {
            // The element exists, as a record with its defaults.
            RecordReader ignored;
            // Running decode on a throwaway reader triggers its side effects, such as appending a
            // default element, but applies no members.
            binding.decode(ignored);
            continue;
          }
          if (auto ok = apply(item, binding.decode, itemField); !ok) return ok;
        }
        return {};
    }
    return {};
  }
};

inline Result<void> decodeRecordByTree(std::string_view text,
                                       const std::function<void(RecordReader&)>& bind) {
  OrderedValue document;
  if (auto ok = tree_reference::Parser(text).parse(document); !ok) return ok;
  // A top-level null succeeds without ever calling bind, so no callbacks run. Any other non-object
  // gives e.g. "json: cannot decode array into record".
  if (document.type == OrderedValue::Type::kNull) return {};
  if (document.type != OrderedValue::Type::kObject) {
    return fail(std::string("json: cannot decode ") + tree_reference::typeName(document) +
                " into record");
  }
  return RecordTreeApplier::apply(document, bind, "");
}

}  // namespace ostrel
