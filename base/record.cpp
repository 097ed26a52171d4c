#include "base/record.h"

#include <array>
#include <charconv>
#include <cstring>
#include <utility>

#include "base/text.h"
#include "base/utf8.h"

namespace ostrel {
namespace {

constexpr std::size_t kMaxDepth = 1000;

// Bytes that end a run of plain string content: '"', '\\', control characters, non-ASCII.
constexpr std::array<bool, 256> makeStopTable() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  t['"'] = t['\\'] = true;
  return t;
}
constexpr std::array<bool, 256> kStop = makeStopTable();

// Where a string's decoded bytes go: into a field or a key (Keep), or nowhere, when the string
// is only validated (Skip).
struct Keep {
  std::string& out;
  void clear() { out.clear(); }
  void append(const unsigned char* p, std::size_t n) {
    out.append(reinterpret_cast<const char*>(p), n);
  }
  void append(std::string_view s) { out.append(s); }
  void push(char c) { out.push_back(c); }
  void codePoint(char32_t c) { utf8::append(out, c); }
};
// A key, kept up to kMaxKeyBytes: a longer one equals no binding's key, even ignoring letter
// case (a folded character is at most three bytes for one), so the rest is only validated.
constexpr std::size_t kMaxKeyBytes = 1024;
struct KeepKey {
  std::string& out;
  bool tooLong = false;
  bool fits(std::size_t n) {
    if (!tooLong && out.size() + n > kMaxKeyBytes) tooLong = true;
    return !tooLong;
  }
  void clear() {
    out.clear();
    tooLong = false;
  }
  void append(const unsigned char* p, std::size_t n) {
    if (fits(n)) out.append(reinterpret_cast<const char*>(p), n);
  }
  void append(std::string_view s) {
    if (fits(s.size())) out.append(s);
  }
  void push(char c) {
    if (fits(1)) out.push_back(c);
  }
  void codePoint(char32_t c) {
    if (fits(4)) utf8::append(out, c);
  }
};
// Counts the bytes a string decodes to.
struct Count {
  std::size_t n = 0;
  void clear() { n = 0; }
  void append(const unsigned char*, std::size_t k) { n += k; }
  void append(std::string_view s) { n += s.size(); }
  void push(char) { ++n; }
  void codePoint(char32_t c) { n += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }
};
struct Skip {
  void clear() {}
  void append(const unsigned char*, std::size_t) {}
  void append(std::string_view) {}
  void push(char) {}
  void codePoint(char32_t) {}
};

// The name of the field a value lands on, as error texts give it ("job.files[1].path"): a chain
// through the enclosing values, written out only when a type error needs it.
struct FieldPath {
  const FieldPath* parent = nullptr;
  std::string_view key;  // a member's binding key
  bool element = false;  // a list element instead, at `index`
  std::size_t index = 0;

  void appendTo(std::string& out) const {
    if (parent != nullptr) parent->appendTo(out);
    if (element) {
      out.append("[").append(std::to_string(index)).append("]");
    } else {
      if (parent != nullptr) out.push_back('.');
      out.append(key);
    }
  }
};

}  // namespace

// Reads the document once, front to back, and applies each member to its binding as soon as
// it has been read (RFC 8259, strictly). Only what lands on a binding is stored: values under
// unknown keys, and everything after a member of the wrong type, are validated and skipped
// without being built, so memory follows what the record keeps, not what was sent.
//
// Errors keep the order of a parse-everything-then-apply decoder: a syntax error anywhere wins
// (the document is not JSON); otherwise the first member of the wrong type in input order.
class RecordDecoder {
 public:
  explicit RecordDecoder(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()) {}

  Result<void> decode(const std::function<void(RecordReader&)>& bind) {
    skipSpace();
    if (!document(bind)) return fail(std::move(error_));
    skipSpace();
    if (i_ != n_) {
      syntax("unexpected " + describe(i_) + " after the value");
      return fail(std::move(error_));
    }
    if (!mismatch_.empty()) return fail(std::move(mismatch_));
    return {};
  }

 private:
  using Binding = RecordReader::Binding;
  using Kind = RecordReader::Kind;

  // ---- Syntax errors (the texts are part of what the user sees) ----

  // Records a syntax error at the current position and returns false.
  bool syntax(const std::string& what) {
    error_ = "invalid JSON: syntax error at byte " + std::to_string(i_) + ": " + what;
    return false;
  }
  std::string describe(std::size_t at) const {
    if (at >= n_) return "end of input";
    unsigned char c = p_[at];
    if (at == 0 && n_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) return "byte-order mark";
    if (c > 0x20 && c < 0x7F) return std::string("character '") + static_cast<char>(c) + "'";
    static constexpr char kHex[] = "0123456789abcdef";
    return std::string("byte 0x") + kHex[c >> 4] + kHex[c & 15];
  }
  bool unexpected() { return syntax("unexpected " + describe(i_)); }

  // ---- Type errors ----

  // The JSON type of the value that starts at i_ (which has been validated).
  static const char* typeName(unsigned char first) {
    switch (first) {
      case 'n':
        return "null";
      case 't':
      case 'f':
        return "bool";
      case '"':
        return "string";
      case '[':
        return "array";
      case '{':
        return "object";
      default:
        return "number";
    }
  }

  // Keeps the first type error; from then on nothing more is applied.
  void mismatch(unsigned char first, std::string_view literal, const FieldPath& field,
                const char* fieldType) {
    if (!mismatch_.empty()) return;
    mismatch_ = "json: cannot decode ";
    mismatch_.append(typeName(first));
    if (!literal.empty()) mismatch_.append(" ").append(literal);
    mismatch_.append(" into field \"");
    field.appendTo(mismatch_);
    mismatch_.append("\" of type ").append(fieldType);
  }
  bool applying() const { return mismatch_.empty(); }

  // Validates the value at i_ (of any type) without keeping it, and records that it cannot go
  // into `field`.
  bool rejectValue(std::size_t depth, const FieldPath& field, const char* fieldType) {
    unsigned char first = p_[i_];
    std::size_t start = i_;
    if (!skipValue(depth)) return false;
    std::string_view literal;
    if (first == '-' || (first >= '0' && first <= '9')) {
      literal = std::string_view(reinterpret_cast<const char*>(p_ + start), i_ - start);
    }
    mismatch(first, literal, field, fieldType);
    return true;
  }

  // ---- The document and records ----

  bool document(const std::function<void(RecordReader&)>& bind) {
    if (i_ < n_ && p_[i_] == '{') return record(bind, nullptr, 1);
    if (i_ < n_ && p_[i_] == 'n') return literal("null");  // leaves every field as it was
    unsigned char first = i_ < n_ ? p_[i_] : 0;
    if (!skipValue(0)) return false;
    mismatch_ = std::string("json: cannot decode ") + typeName(first) + " into record";
    return true;
  }

  // The object at i_, nested `depth` levels deep, applied to the bindings `bind` declares. The
  // elements of a list pass one `reader` for all of them, so that a long list of small records
  // costs no allocation per element.
  bool record(const std::function<void(RecordReader&)>& bind, const FieldPath* path,
              std::size_t depth, RecordReader* reuse = nullptr) {
    if (depth > kMaxDepth) return syntax("nesting deeper than 1000 levels");
    RecordReader own;
    RecordReader& reader = reuse != nullptr ? *reuse : own;
    reader.bindings_.clear();
    bind(reader);
    auto& bindings = reader.bindings_;
    // Object bindings whose record has been created.
    std::array<char, 16> few{};
    std::vector<char> many;
    char* exists = few.data();
    if (bindings.size() > few.size()) {
      many.assign(bindings.size(), 0);
      exists = many.data();
    }
    std::string key;
    ++i_;
    skipSpace();
    if (i_ < n_ && p_[i_] == '}') {
      ++i_;
      return true;
    }
    while (true) {
      skipSpace();
      if (i_ >= n_ || p_[i_] != '"') return unexpected();
      KeepKey keyOut{key};
      if (!string(keyOut)) return false;
      skipSpace();
      if (i_ >= n_ || p_[i_] != ':') return unexpected();
      ++i_;
      skipSpace();
      std::size_t found = applying() && !keyOut.tooLong ? find(bindings, key) : bindings.size();
      if (found == bindings.size()) {
        if (!skipValue(depth)) return false;  // unknown keys are ignored
      } else {
        Binding& binding = bindings[found];
        FieldPath field{path, binding.key};
        if (!member(binding, field, exists[found], depth)) return false;
      }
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

  // The binding a key lands on: the one whose key equals it exactly, else the first that equals
  // it ignoring letter case; bindings.size() when none does.
  static std::size_t find(const std::vector<Binding>& bindings, const std::string& key) {
    for (std::size_t b = 0; b < bindings.size(); ++b) {
      if (bindings[b].key == key) return b;
    }
    for (std::size_t b = 0; b < bindings.size(); ++b) {
      if (text::equalFold(bindings[b].key, key)) return b;
    }
    return bindings.size();
  }

  // The value at i_ of a member that lands on `binding`, in an object `depth` levels deep.
  bool member(Binding& binding, const FieldPath& field, char& exists, std::size_t depth) {
    if (i_ >= n_) return unexpected();
    unsigned char first = p_[i_];
    if (first == 'n') {
      if (!literal("null")) return false;
      // A null member leaves the field as it was; nested records and lists may be told.
      if (binding.kind == Kind::kObject && binding.onNull) {
        binding.onNull();
        exists = 0;
      } else if (binding.kind == Kind::kList && binding.onNull) {
        binding.onNull();
      }
      return true;
    }
    switch (binding.kind) {
      case Kind::kText: {
        if (first != '"') return rejectValue(depth, field, "string");
        return keptString(*binding.text);
      }
      case Kind::kInt32: {
        if (first != '-' && (first < '0' || first > '9')) return rejectValue(depth, field, "int32");
        std::size_t start = i_;
        if (!number()) return false;
        const char* begin = reinterpret_cast<const char*>(p_ + start);
        const char* end = reinterpret_cast<const char*>(p_ + i_);
        std::int32_t value = 0;
        auto [stop, ec] = std::from_chars(begin, end, value);
        if (ec != std::errc() || stop != end) {
          mismatch(first, std::string_view(begin, static_cast<std::size_t>(end - begin)), field,
                   "int32");
          return true;
        }
        *binding.number = value;
        return true;
      }
      case Kind::kObject:
        if (first != '{') return rejectValue(depth, field, "object");
        if (!exists) {
          if (binding.before) binding.before();
          exists = 1;
        }
        return record(binding.decode, &field, depth + 1);
      case Kind::kList:
        if (first != '[') return rejectValue(depth, field, "array");
        return list(binding, field, depth + 1);
    }
    return true;
  }

  // The list at i_, `depth` levels deep, whose elements are records.
  bool list(Binding& binding, const FieldPath& field, std::size_t depth) {
    if (depth > kMaxDepth) return syntax("nesting deeper than 1000 levels");
    if (binding.before) binding.before();
    ++i_;
    skipSpace();
    if (i_ < n_ && p_[i_] == ']') {
      ++i_;
      return true;
    }
    RecordReader reader;  // the bindings of each element in turn
    for (std::size_t index = 0;; ++index) {
      skipSpace();
      if (!applying()) {
        if (!skipValue(depth)) return false;
      } else {
        if (i_ >= n_) return unexpected();
        FieldPath itemField{&field, {}, true, index};
        unsigned char first = p_[i_];
        if (first == '{') {
          if (!record(binding.decode, &itemField, depth + 1, &reader)) return false;
        } else if (first == 'n') {
          if (!literal("null")) return false;
          // The element exists, as a record with its defaults.
          reader.bindings_.clear();
          binding.decode(reader);
        } else if (!rejectValue(depth, itemField, "object")) {
          return false;
        }
      }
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

  // ---- Validation of values that are not kept ----

  void skipSpace() {
    while (i_ < n_ && (p_[i_] == ' ' || p_[i_] == '\t' || p_[i_] == '\n' || p_[i_] == '\r')) ++i_;
  }

  // Validates one value at i_, inside lists and objects `depth` levels deep.
  bool skipValue(std::size_t depth) {
    if (i_ >= n_) return unexpected();
    switch (p_[i_]) {
      case '{':
        return skipObject(depth + 1);
      case '[':
        return skipArray(depth + 1);
      case '"': {
        Skip out;
        return string(out);
      }
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        if (p_[i_] == '-' || (p_[i_] >= '0' && p_[i_] <= '9')) return number();
        return unexpected();
    }
  }

  bool literal(std::string_view word) {
    for (char c : word) {
      if (i_ >= n_ || p_[i_] != static_cast<unsigned char>(c)) return unexpected();
      ++i_;
    }
    return true;
  }

  bool number() {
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
    return true;
  }

  // Reads four hex digits at i_ (after "\u"); -1 when they are not there.
  long hex4() {
    if (n_ - i_ < 4) return -1;
    long v = 0;
    for (int k = 0; k < 4; ++k) {
      int h = text::hexValue(p_[i_ + k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  // The string at i_: bytes that are not valid UTF-8 become U+FFFD, one per byte, and so do
  // escaped lone surrogates.
  template <typename Out>
  bool string(Out& out) {
    ++i_;  // opening quote
    out.clear();
    while (true) {
      std::size_t start = i_;
      while (i_ < n_ && !kStop[p_[i_]]) ++i_;
      out.append(p_ + start, i_ - start);
      if (i_ >= n_) return syntax("unexpected end of input in string");
      unsigned char c = p_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) {
        return syntax("unexpected " + describe(i_) + " (a control character) in string");
      }
      if (c >= 0x80) {
        std::size_t len = utf8::sequenceLength(p_ + i_, n_ - i_);
        if (len == 0) {
          out.append(utf8::kReplacement);
          ++i_;
        } else {
          out.append(p_ + i_, len);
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
        case '\\':
        case '/':
          out.push(static_cast<char>(e));
          break;
        case 'b':
          out.push('\b');
          break;
        case 'f':
          out.push('\f');
          break;
        case 'n':
          out.push('\n');
          break;
        case 'r':
          out.push('\r');
          break;
        case 't':
          out.push('\t');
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
              out.codePoint(
                  static_cast<char32_t>(0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00)));
              break;
            }
            i_ = save;  // the next escape is read on its own
          }
          if (cp >= 0xD800 && cp <= 0xDFFF) {
            out.append(utf8::kReplacement);
          } else {
            out.codePoint(static_cast<char32_t>(cp));
          }
          break;
        }
        default:
          i_ -= 1;
          return syntax("invalid escape " + describe(i_) + " in string");
      }
    }
  }

  // The string at i_, into a field. Plain text (no escape, control or non-ASCII byte) is
  // copied in one piece; any other string is measured first, so that the field is allocated
  // once at its final size (a byte that is not UTF-8 becomes three), never grown by doubling.
  bool keptString(std::string& out) {
    std::size_t start = i_;
    std::size_t end = i_ + 1;
    while (end < n_ && !kStop[p_[end]]) ++end;
    if (end < n_ && p_[end] == '"') {
      out.assign(reinterpret_cast<const char*>(p_ + start + 1), end - start - 1);
      i_ = end + 1;
      return true;
    }
    Count count;
    if (!string(count)) return false;
    out.clear();
    out.reserve(count.n);
    i_ = start;
    Keep keep{out};
    return string(keep);
  }

  // Validates the list at i_.
  bool skipArray(std::size_t depth) {
    if (depth > kMaxDepth) return syntax("nesting deeper than 1000 levels");
    ++i_;
    skipSpace();
    if (i_ < n_ && p_[i_] == ']') {
      ++i_;
      return true;
    }
    while (true) {
      skipSpace();
      if (!skipValue(depth)) return false;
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

  bool skipObject(std::size_t depth) {
    if (depth > kMaxDepth) return syntax("nesting deeper than 1000 levels");
    ++i_;
    skipSpace();
    if (i_ < n_ && p_[i_] == '}') {
      ++i_;
      return true;
    }
    while (true) {
      skipSpace();
      if (i_ >= n_ || p_[i_] != '"') return unexpected();
      Skip key;
      if (!string(key)) return false;
      skipSpace();
      if (i_ >= n_ || p_[i_] != ':') return unexpected();
      ++i_;
      skipSpace();
      if (!skipValue(depth)) return false;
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
  std::size_t i_ = 0;
  std::string error_;     // the syntax error, when there is one
  std::string mismatch_;  // the first type error, reported when the document is valid JSON
};

void RecordReader::text(std::string_view key, std::string& field) {
  bindings_.push_back(Binding{Kind::kText, key, &field, nullptr, {}, {}, {}});
}

void RecordReader::int32(std::string_view key, std::int32_t& field) {
  bindings_.push_back(Binding{Kind::kInt32, key, nullptr, &field, {}, {}, {}});
}

void RecordReader::object(std::string_view key, std::function<void(RecordReader&)> decode,
                          std::function<void()> present, std::function<void()> absent) {
  bindings_.push_back(Binding{Kind::kObject, key, nullptr, nullptr, std::move(decode),
                              std::move(present), std::move(absent)});
}

void RecordReader::objectList(std::string_view key, std::function<void(RecordReader&)> add,
                              std::function<void()> clear) {
  std::function<void()> onNull = clear;
  bindings_.push_back(Binding{Kind::kList, key, nullptr, nullptr, std::move(add), std::move(clear),
                              std::move(onNull)});
}

Result<void> decodeRecord(std::string_view text, const std::function<void(RecordReader&)>& bind) {
  return RecordDecoder(text).decode(bind);
}

Result<void> decodeObjectRecord(std::string_view text,
                                const std::function<void(RecordReader&)>& bind) {
  auto decoded = decodeRecord(text, bind);
  if (!decoded) return decoded;
  // Valid JSON: it is null when its first byte after white space is 'n'.
  std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && text[first] == 'n') {
    return fail("json: cannot decode null into record");
  }
  return {};
}

}  // namespace ostrel
