/*
 * Splits a query on '&' and each pair at its first '='. Key and value are form-decoded separately,
 * so an encoded '&' or '=' inside them never splits a pair.
 */
#include "devserver/query.h"

#include "base/text.h"

namespace ostrel::devserver {

std::optional<std::string> formDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // A '%' needs two more bytes. For "%4", i+2 equals the size, so decoding fails. "%41" gives
      // 4*16+1 = 65, which is 'A'.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = text::hexValue(s[i + 1]), lo = text::hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::string> queryValues(std::string_view query, std::string_view key) {
  std::vector<std::string> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    // npos marks the last pair; the query then becomes empty and the loop ends.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = part.find('=');
    // The key is decoded before the comparison, so "a%62c=1" matches the key "abc". An empty part
    // from "&&" decodes to an empty key, which matches only an empty key.
    auto k = formDecode(part.substr(0, eq));
    if (!k || *k != key) continue;
    auto v = formDecode(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (v) out.push_back(*v);
  }
  return out;
}

std::string queryValue(std::string_view query, std::string_view key) {
  auto values = queryValues(query, key);
  return values.empty() ? std::string() : values.front();
}

}  // namespace ostrel::devserver
