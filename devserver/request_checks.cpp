/*
 * Small checks that request handlers combine. parseObject screens the nesting depth before
 * nlohmann parses anything. optText and optInt leave the caller's default in place and return
 * false only for a member of the wrong type.
 */
#include "devserver/request_checks.h"

namespace ostrel::devserver {

std::string bearerOf(const HttpRequest& req) {
  auto values = req.headerValues("Authorization");
  // substr(7) drops the seven bytes of "Bearer "; a header that is exactly "Bearer " gives "", the
  // same as no header.
  if (values.size() != 1 || !values.front().starts_with("Bearer ")) return {};
  return values.front().substr(7);
}

bool nestingWithin(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      // A backslash skips the next byte, so the quote in \" does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // With a limit of 512, the 513th opening bracket that has no closer before it fails.
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

std::optional<Json> parseObject(std::string_view body) {
  if (!nestingWithin(body, 512)) return std::nullopt;
  // Passing false turns off exceptions, so a syntax error comes back as a discarded value.
  Json doc = Json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

bool isInt32(const Json& v) {
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    // Only whole numbers get here; a value like 3.0 is a float and fails below.
    return n >= INT32_MIN && n <= INT32_MAX;
  }
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= INT32_MAX;
  return false;
}

bool optText(const Json& doc, const char* key, std::string& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool optInt(const Json& doc, const char* key, std::int32_t& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return true;
  if (!isInt32(*it)) return false;
  // get<int32_t> cannot overflow here, because isInt32 checked the range.
  out = it->get<std::int32_t>();
  return true;
}

}  // namespace ostrel::devserver
