/*
 * Parses absolute http and https URLs into Url, resolves references against a parsed base, and
 * decodes and encodes form queries. parseUrl checks the whole text for control characters and
 * blanks, reads the scheme, hands the part between "//" and the first "/", "?" or "#" to
 * parseAuthority, and passes the rest to setPathAndQuery, which drops the fragment and
 * percent-encodes high bytes. resolveReference reuses parseUrl for absolute and scheme-relative
 * references; otherwise it copies the base, merges paths and removes dot segments. parseQuery and
 * encodeQuery work on query text alone, one splitting and unescaping, the other sorting and
 * form-escaping.
 */
#include "base/url.h"

#include <algorithm>
#include <charconv>

#include "base/text.h"

namespace ostrel {
namespace {

// Indexed by a nibble from 0 to 15, so escapeNonAscii and formEscape both emit upper-case hex,
// e.g. byte 0xC3 becomes "%C3".
constexpr char kHexUpper[] = "0123456789ABCDEF";

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Every parse failure reads `parse "<text>": <reason>`, where text is whatever the caller passed,
// so a bad reference checked in resolveReference is named in place of the base.
Failure<Error> parseError(std::string_view url, std::string_view reason) {
  std::string text = "parse \"";
  text.append(url);
  text.append("\": ");
  text.append(reason);
  return fail(std::move(text));
}

// Bytes above 0x7F in a path or query are sent percent-encoded; everything else as written.
std::string escapeNonAscii(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    unsigned char b = static_cast<unsigned char>(c);
    // Only the high bit decides: ASCII bytes, '%' and existing escapes such as "%7E" included,
    // pass through unchanged, so already-encoded text is not encoded twice.
    if (b >= 0x80) {
      out.push_back('%');
      out.push_back(kHexUpper[b >> 4]);
      out.push_back(kHexUpper[b & 15]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Removes "." and ".." segments of an absolute path (RFC 3986, section 5.2.4).
std::string removeDotSegments(std::string_view in) {
  std::string out;
  // Each pass consumes a prefix of in and either drops it or moves one segment, with its leading
  // '/', to out. Example: "/b/c/../g" copies "/b" and "/c", then "/../g" leaves in = "/g" and cuts
  // out back to "/b", and "/g" is copied, giving "/b/g".
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      // Removing just "/." keeps the following slash, so "/./g" continues as "/g".
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // Drops the last segment of out; when out is empty or a single "/x", it becomes empty, so
      // ".." cannot climb above the root and "../../../g" ends as "/g".
      std::size_t cut = out.rfind('/');
      out.resize(cut == std::string::npos ? 0 : cut);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // Searching from index 1 skips the segment's own leading '/', so the copied piece is "/seg"
      // and the next pass starts at the following slash.
      std::size_t next = in.find('/', 1);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

// Parses the authority (between "//" and the path) into url.
Result<void> parseAuthority(std::string_view whole, std::string_view authority, Url& url) {
  // The last '@' is the split, so an '@' inside userinfo stays there; userinfo is kept as written
  // and not checked.
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    url.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  std::string_view host;
  std::string_view port;
  bool hasPort = false;
  // A bracketed host is stored without its brackets; after ']' only ":" and a port may follow.
  if (!authority.empty() && authority[0] == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return parseError(whole, "missing ']' in host");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return parseError(whole, "invalid port after host");
      hasPort = true;
      port = after.substr(1);
    }
    if (host.empty()) return parseError(whole, "missing host");
    for (char c : host) {
      if (!(isDigit(c) || text::hexValue(c) >= 0 || c == ':' || c == '.' || c == '%' ||
            isAlpha(c) || c == '-' || c == '_' || c == '~')) {
        return parseError(whole, "invalid IPv6 host");
      }
    }
  } else {
    // The last ':' separates the port; ':' is not among the host characters accepted below, so any
    // earlier colon fails the parse.
    std::size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      hasPort = true;
    } else {
      host = authority;
    }
    if (host.empty()) return parseError(whole, "missing host");
    for (char c : host) {
      unsigned char b = static_cast<unsigned char>(c);
      bool ok = isAlpha(c) || isDigit(c) || b >= 0x80 ||
                std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
      if (!ok) {
        return parseError(whole, std::string("invalid character \"") + c + "\" in host name");
      }
    }
  }
  url.host = text::toLowerAscii(host);
  if (hasPort && !port.empty()) {
    int value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars accepts a leading '-' and stops at the first non-digit; digitsOnly rejects "-1",
    // the end check catches trailing bytes, ec catches values too large for int, and the range
    // check rejects 0 and 65536.
    bool digitsOnly = std::all_of(port.begin(), port.end(), isDigit);
    if (!digitsOnly || ec != std::errc() || end != port.data() + port.size() || value < 1 ||
        value > 65535) {
      return parseError(whole, "invalid port \":" + std::string(port) + "\" after host");
    }
    url.port = value;
  }
  return {};
}

// Splits "path?query#fragment" into url.path and url.query; the fragment is dropped.
void setPathAndQuery(std::string_view rest, Url& url) {
  // The fragment is cut first, so a '?' inside it never starts a query.
  std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    // hasQuery separates "h?" (an empty query, which toString keeps) from "h" (no query).
    url.hasQuery = true;
    url.query = escapeNonAscii(rest.substr(q + 1));
    rest = rest.substr(0, q);
  } else {
    url.hasQuery = false;
    url.query.clear();
  }
  url.path = escapeNonAscii(rest);
}

Result<void> checkCharacters(std::string_view text) {
  for (char c : text) {
    unsigned char b = static_cast<unsigned char>(c);
    // Runs on the raw input before any splitting, so a CR or LF anywhere fails the whole parse.
    if (b < 0x20 || b == 0x7F) return parseError(text, "invalid control character in URL");
    if (b == ' ') return parseError(text, "invalid blank in URL");
  }
  return {};
}

// Length of a scheme followed by ":" at the start of text, 0 when there is none.
std::size_t schemeLength(std::string_view text) {
  // Returns the index of the first ':', which is the scheme's length; a non-letter first byte, a
  // disallowed byte before the ':', or no ':' at all gives 0. "example.com:443/x" thus yields the
  // scheme "example.com".
  if (text.empty() || !isAlpha(text[0])) return 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == ':') return i;
    if (!(isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.')) return 0;
  }
  return 0;
}

}  // namespace

int Url::effectivePort() const {
  if (port != 0) return port;
  // Any scheme other than "https" falls to 80.
  return scheme == "https" ? 443 : 80;
}

std::string Url::hostPort() const {
  std::string out;
  // A parsed host holds ':' only when it came from brackets, so the colon test restores them.
  bool ipv6 = host.find(':') != std::string::npos;
  if (ipv6) out.push_back('[');
  out.append(host);
  if (ipv6) out.push_back(']');
  if (port != 0) {
    out.push_back(':');
    out.append(std::to_string(port));
  }
  return out;
}

std::string Url::toString() const {
  std::string out = scheme + "://";
  if (!userinfo.empty()) out.append(userinfo).push_back('@');
  out.append(hostPort());
  out.append(path);
  if (hasQuery) out.append("?").append(query);
  return out;
}

Result<Url> parseUrl(std::string_view text) {
  if (text.empty()) return parseError(text, "empty URL");
  if (auto ok = checkCharacters(text); !ok) return fail(ok.error());
  std::size_t schemeLen = schemeLength(text);
  if (schemeLen == 0) return parseError(text, "missing protocol scheme");
  Url url;
  // schemeLen is also the index of ':', so rest below starts right after it.
  url.scheme = text::toLowerAscii(text.substr(0, schemeLen));
  if (url.scheme != "http" && url.scheme != "https") {
    return parseError(text, "unsupported protocol scheme \"" + url.scheme + "\"");
  }
  std::string_view rest = text.substr(schemeLen + 1);
  // "https:h/x" has a valid scheme but no "//" and fails here as a missing host.
  if (!rest.starts_with("//")) return parseError(text, "missing host");
  rest.remove_prefix(2);
  std::size_t end = rest.find_first_of("/?#");
  if (end == std::string_view::npos) end = rest.size();
  if (auto ok = parseAuthority(text, rest.substr(0, end), url); !ok) return fail(ok.error());
  setPathAndQuery(rest.substr(end), url);
  return url;
}

Result<Url> resolveReference(const Url& base, std::string_view reference) {
  if (auto ok = checkCharacters(reference); !ok) return fail(ok.error());
  // A reference with its own scheme is parsed alone, so scheme, host and port may all change, and
  // an unsupported scheme fails.
  if (schemeLength(reference) != 0) return parseUrl(reference);
  if (reference.starts_with("//")) return parseUrl(base.scheme + ":" + std::string(reference));
  Url url = base;
  std::size_t hash = reference.find('#');
  if (hash != std::string_view::npos) reference = reference.substr(0, hash);
  // An empty or fragment-only reference returns the base unchanged, query included; later cases
  // keep the base's userinfo, host and port.
  if (reference.empty()) return url;
  // A query-only reference replaces the query and keeps the base path.
  if (reference[0] == '?') {
    url.hasQuery = true;
    url.query = escapeNonAscii(reference.substr(1));
    return url;
  }
  Url parsed;
  setPathAndQuery(reference, parsed);
  std::string merged;
  if (parsed.path.starts_with("/")) {
    merged = parsed.path;
  } else {
    std::string_view basePath = base.path.empty() ? std::string_view("/") : base.path;
    std::size_t slash = basePath.rfind('/');
    merged = std::string(basePath.substr(0, slash + 1)) + parsed.path;
  }
  url.path = removeDotSegments(merged);
  url.hasQuery = parsed.hasQuery;
  url.query = parsed.query;
  return url;
}

QueryParams parseQuery(std::string_view query) {
  QueryParams out;
  // Decodes into to and returns false on a '%' not followed by two hex digits; the caller then
  // drops the whole parameter.
  auto unescape = [](std::string_view s, std::string& to) {
    to.clear();
    to.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      if (c == '+') {
        to.push_back(' ');
      } else if (c == '%') {
        // For "%4" (size 2) i + 2 = 2 fails; for "%41" (size 3) it passes.
        if (i + 2 >= s.size()) return false;
        int hi = text::hexValue(s[i + 1]);
        int lo = text::hexValue(s[i + 2]);
        if (hi < 0 || lo < 0) return false;
        to.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
      } else {
        to.push_back(c);
      }
    }
    return true;
  };
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view param = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // The test runs on the raw text, so a literal ';' drops the parameter while "%3B" decodes to
    // ';' and is kept.
    if (param.empty() || param.find(';') != std::string_view::npos) continue;
    // Only the first '=' splits, so "a=1=2" gives key "a" and value "1=2"; with no '=', substr(0,
    // npos) takes the whole parameter as key.
    std::size_t eq = param.find('=');
    std::string_view rawKey = param.substr(0, eq);
    std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view() : param.substr(eq + 1);
    std::string key;
    std::string value;
    if (!unescape(rawKey, key) || !unescape(rawValue, value)) continue;
    // Duplicate keys are kept, in input order.
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

std::string formEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // '+' itself is escaped as "%2B", so parseQuery reads it back as '+' and not as a blank.
    if (isAlpha(c) || isDigit(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      unsigned char b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHexUpper[b >> 4]);
      out.push_back(kHexUpper[b & 15]);
    }
  }
  return out;
}

std::string encodeQuery(QueryParams params) {
  // params is a copy, so the caller's vector is not reordered; stable_sort keeps values of one key
  // in order, and std::string compares bytes as unsigned, so "B" sorts before "a" and "\xc3\xa9"
  // after "z".
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : params) {
    if (!out.empty()) out.push_back('&');
    out.append(formEscape(key));
    // The '=' is written even for an empty value, so a parameter read without '=' comes back as
    // "flag=".
    out.push_back('=');
    out.append(formEscape(value));
  }
  return out;
}

}  // namespace ostrel
