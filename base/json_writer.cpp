#include <cstring>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/json.h"
#include "base/json_estimate.h"
#include "base/json_number.h"
#include "base/json_string.h"

namespace ostrel {
namespace {

using json_detail::estimateCanonical;
using json_detail::kNumberRoom;
using json_detail::literalRoom;
using json_detail::writeNumber;
using json_detail::writeString;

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
  // Out of line: rare, and kept out of the writing loops that inline room().
  [[gnu::noinline]] void grow(std::size_t n) {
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

void putNumber(Sink& sink, double d) { sink.commit(writeNumber(sink.room(kNumberRoom), d)); }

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
              p = sink.room(keyRoom + kNumberRoom);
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

}  // namespace ostrel
