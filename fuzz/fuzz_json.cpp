// The JSON layer: whatever parses, written canonically (or indented), parses again to the same
// value (numbers compared as doubles) and settles on one canonical text; any bytes written as a
// string literal read back as the bytes with each invalid UTF-8 byte replaced by U+FFFD.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/text.h"

namespace {

using ostrel::Json;

bool isNumber(const Json& v) { return v.is_number(); }

bool sameValue(const Json& a, const Json& b) {
  if (isNumber(a) || isNumber(b)) {
    return isNumber(a) && isNumber(b) && a.get<double>() == b.get<double>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!sameValue(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    auto ia = a.begin();
    auto ib = b.begin();
    for (; ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !sameValue(ia.value(), ib.value())) return false;
    }
    return true;
  }
  return a == b;
}

void roundTrip(const Json& value, const std::string& written) {
  ostrel::Result<Json> again = ostrel::parseJson(written);
  if (!again || !sameValue(value, *again)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ostrel::Result<Json> parsed = ostrel::parseJson(text);
  if (parsed) {
    const Json& value = *parsed;
    std::string canonical = ostrel::writeCanonical(value);
    roundTrip(value, canonical);
    roundTrip(value, ostrel::writeIndented(value));
    // Writing what the canonical form reads back as gives that form again (from the second
    // round on: "-0.0" is written "-0", which reads back as the integer 0).
    ostrel::Result<Json> again = ostrel::parseJson(canonical);
    if (!again) __builtin_trap();
    std::string second = ostrel::writeCanonical(*again);
    ostrel::Result<Json> third = ostrel::parseJson(second);
    if (!third || ostrel::writeCanonical(*third) != second) __builtin_trap();
  } else if (parsed.error().text.empty()) {
    __builtin_trap();
  }

  std::string literal;
  ostrel::appendJsonString(literal, text);
  ostrel::Result<Json> decoded = ostrel::parseJson(literal);
  if (!decoded || !decoded->is_string() ||
      decoded->get<std::string>() != ostrel::text::repairUtf8Bytes(text)) {
    __builtin_trap();
  }
  return 0;
}
