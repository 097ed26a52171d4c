// Absolute URLs: parsing, resolving a redirect's Location, form-encoded queries.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace ostrel {

struct Url {
  std::string scheme;    // lower case: "https" or "http"
  std::string userinfo;  // as written, without "@"
  std::string host;      // lower case; IPv6 literals without brackets
  int port = 0;          // explicit port, 0 when none
  // Path and query as written, percent escapes kept; bytes above 0x7F are percent-encoded.
  std::string path;   // "" when none
  std::string query;  // without "?"
  bool hasQuery = false;
  // The hop's port: the explicit one, else 443 for https and 80 for http.
  [[nodiscard]] int effectivePort() const;
  // "scheme://[userinfo@]host[:port]path[?query]" (no fragment).
  [[nodiscard]] std::string toString() const;
  // "host" or "host:port" as sent in the Host header.
  [[nodiscard]] std::string hostPort() const;
};

// Parses an absolute http or https URL. Fails with a text naming the URL for anything else
// (empty, relative, unknown scheme, missing host, a port outside 1..65535, control characters
// or blanks), e.g. `parse "x": missing protocol scheme`. A fragment is dropped.
[[nodiscard]] Result<Url> parseUrl(std::string_view text);

// Resolves a Location header value against the URL it came from (absolute, scheme-relative,
// absolute-path or relative-path references; dot segments removed).
[[nodiscard]] Result<Url> resolveReference(const Url& base, std::string_view reference);

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// Form decoding of a query: "+" is a blank, "%XX" a byte. Empty parameters are skipped; a
// parameter with a bad escape or a ";" anywhere is dropped; one without "=" gets an empty value.
[[nodiscard]] QueryParams parseQuery(std::string_view query);
// Sorted by key in byte order (values of one key keep their order), form-encoded, joined by "&":
// blank as "+", every byte but ASCII letters, digits and "-_.~" as "%XX" (upper-case hex).
[[nodiscard]] std::string encodeQuery(QueryParams params);
[[nodiscard]] std::string formEscape(std::string_view s);

}  // namespace ostrel
