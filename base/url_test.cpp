/*
 * Table-driven tests of the URL code: each case feeds one input to parseUrl, resolveReference,
 * parseQuery, formEscape or encodeQuery and compares the resulting fields or string. Parse and
 * ParseErrors fix the accepted forms and the exact error texts; ResolveReference walks one base
 * through dot segments, query-only and scheme-relative references; the query tests cover decoding,
 * dropping rules, byte-order sorting and a parse, edit and encode round trip.
 */
#include "base/url.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel {
namespace {

// Cases cover lower-casing of scheme and host but not path, an empty port that is dropped, an
// empty query kept as "?", userinfo, a bracketed IPv6 host with a port, and UTF-8 bytes in path
// and query that become "%C3%A9" while the existing "%7E" stays.
TEST(Url, Parse) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    int port;
    const char* path;
    // A pointer, so that no query and an empty query after '?' can be told apart.
    const char* query;  // nullptr: no query
    const char* string;
    int effectivePort;
    const char* hostPort;
  } cases[] = {
      {"https://example.com", "https", "example.com", 0, "", nullptr, "https://example.com", 443,
       "example.com"},
      {"HTTPS://Example.COM/A/b?x=1#frag", "https", "example.com", 0, "/A/b", "x=1",
       "https://example.com/A/b?x=1", 443, "example.com"},
      {"http://h:8080/p/", "http", "h", 8080, "/p/", nullptr, "http://h:8080/p/", 8080, "h:8080"},
      {"http://h:/p", "http", "h", 0, "/p", nullptr, "http://h/p", 80, "h"},
      {"https://h?", "https", "h", 0, "", "", "https://h?", 443, "h"},
      {"https://u:p@h/x", "https", "h", 0, "/x", nullptr, "https://u:p@h/x", 443, "h"},
      {"https://[::1]:8443/poll?a=%20", "https", "::1", 8443, "/poll", "a=%20",
       "https://[::1]:8443/poll?a=%20", 8443, "[::1]:8443"},
      {"https://h/%7Euser/\xc3\xa9?q=\xc3\xa9", "https", "h", 0, "/%7Euser/%C3%A9", "q=%C3%A9",
       "https://h/%7Euser/%C3%A9?q=%C3%A9", 443, "h"},
  };
  for (const auto& c : cases) {
    auto got = parseUrl(c.text);
    // ASSERT stops at the first failed parse, since the field checks below dereference the result.
    ASSERT_TRUE(got) << c.text << ": " << got.error().text;
    EXPECT_EQ(got->scheme, c.scheme) << c.text;
    EXPECT_EQ(got->host, c.host) << c.text;
    EXPECT_EQ(got->port, c.port) << c.text;
    EXPECT_EQ(got->path, c.path) << c.text;
    // hasQuery is checked on its own; the query text only when one is expected.
    EXPECT_EQ(got->hasQuery, c.query != nullptr) << c.text;
    if (c.query != nullptr) {
      EXPECT_EQ(got->query, c.query) << c.text;
    }
    EXPECT_EQ(got->toString(), c.string) << c.text;
    EXPECT_EQ(got->effectivePort(), c.effectivePort) << c.text;
    EXPECT_EQ(got->hostPort(), c.hostPort) << c.text;
  }
}

// Expected texts are whole strings, quotes and reason included, so any change of wording shows
// here. Some inputs fail at points worth noting: "example.com:443/x" is read as a scheme,
// "https:h/x" lacks "//", and "-1" fails the digits-only test.
TEST(Url, ParseErrors) {
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"", R"(parse "": empty URL)"},
      {"x", R"(parse "x": missing protocol scheme)"},
      {"/api/poll", R"(parse "/api/poll": missing protocol scheme)"},
      {"example.com:443/x",
       R"(parse "example.com:443/x": unsupported protocol scheme "example.com")"},
      {"ftp://h/x", R"(parse "ftp://h/x": unsupported protocol scheme "ftp")"},
      {"https:h/x", R"(parse "https:h/x": missing host)"},
      {"https:///x", R"(parse "https:///x": missing host)"},
      {"https://:443/x", R"(parse "https://:443/x": missing host)"},
      {"https://h:x/", R"(parse "https://h:x/": invalid port ":x" after host)"},
      {"https://h:0/", R"(parse "https://h:0/": invalid port ":0" after host)"},
      {"https://h:65536/", R"(parse "https://h:65536/": invalid port ":65536" after host)"},
      {"https://h:-1/", R"(parse "https://h:-1/": invalid port ":-1" after host)"},
      {"https://a b/", R"(parse "https://a b/": invalid blank in URL)"},
      {"https://h/a b", R"(parse "https://h/a b": invalid blank in URL)"},
      {"https://h/\n", "parse \"https://h/\n\": invalid control character in URL"},
      {"https://h<x/", R"(parse "https://h<x/": invalid character "<" in host name)"},
      {"https://[::1/", R"(parse "https://[::1/": missing ']' in host)"},
  };
  for (const auto& c : cases) {
    auto got = parseUrl(c.text);
    // ASSERT_FALSE guards the error() call below, which needs a failed result.
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().text, c.error) << c.text;
  }
}

// The base has a port, a ';' in its last segment and a query, so each case shows which of them a
// reference keeps: relative paths keep host and port, "//g" drops the port, and "#s" or "" return
// the base whole.
TEST(Url, ResolveReference) {
  auto base = parseUrl("https://a.example:8443/b/c/d;p?q");
  ASSERT_TRUE(base);
  struct Case {
    const char* reference;
    const char* want;
  } cases[] = {
      // From the examples of RFC 3986, section 5.4 (with an https base).
      {"g", "https://a.example:8443/b/c/g"},
      {"./g", "https://a.example:8443/b/c/g"},
      {"g/", "https://a.example:8443/b/c/g/"},
      {"/g", "https://a.example:8443/g"},
      {"//g", "https://g"},
      {"?y", "https://a.example:8443/b/c/d;p?y"},
      {"g?y", "https://a.example:8443/b/c/g?y"},
      {"#s", "https://a.example:8443/b/c/d;p?q"},
      {"g#s", "https://a.example:8443/b/c/g"},
      {"", "https://a.example:8443/b/c/d;p?q"},
      {".", "https://a.example:8443/b/c/"},
      {"./", "https://a.example:8443/b/c/"},
      {"..", "https://a.example:8443/b/"},
      {"../g", "https://a.example:8443/b/g"},
      {"../..", "https://a.example:8443/"},
      {"../../g", "https://a.example:8443/g"},
      {"../../../g", "https://a.example:8443/g"},
      {"/./g", "https://a.example:8443/g"},
      {"/../g", "https://a.example:8443/g"},
      {"g.", "https://a.example:8443/b/c/g."},
      {"..g", "https://a.example:8443/b/c/..g"},
      {"./../g", "https://a.example:8443/b/g"},
      {"g/./h", "https://a.example:8443/b/c/g/h"},
      {"g/../h", "https://a.example:8443/b/c/h"},
      {"http://other/x?y", "http://other/x?y"},
      {"HTTPS://Other:444", "https://other:444"},
  };
  for (const auto& c : cases) {
    auto got = resolveReference(*base, c.reference);
    ASSERT_TRUE(got) << c.reference << ": " << got.error().text;
    EXPECT_EQ(got->toString(), c.want) << c.reference;
  }
  // An unsupported scheme in an absolute reference fails, and a CR LF in a reference is refused by
  // the character check before any path handling.
  EXPECT_FALSE(resolveReference(*base, "ftp://x/"));
  EXPECT_FALSE(resolveReference(*base, "/a\r\nX-Injected: 1"));
  // A base with an empty path is merged as if its path were "/".
  auto noPath = parseUrl("https://h");
  ASSERT_TRUE(noPath);
  EXPECT_EQ(resolveReference(*noPath, "x")->toString(), "https://h/x");
}

// Empty parameters vanish, a bad or truncated escape ("%zz", "%4", "bad%") drops only its own
// parameter, a raw ';' drops the parameter while "%3B" survives, and hex digits of either case
// decode.
TEST(Url, ParseQuery) {
  struct Case {
    const char* query;
    QueryParams want;
  } cases[] = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"b=2&a=1&b=3", {{"b", "2"}, {"a", "1"}, {"b", "3"}}},
      {"a+b=c+d%20e%2B", {{"a b", "c d e+"}}},
      {"flag&x=", {{"flag", ""}, {"x", ""}}},
      {"&&a=1&", {{"a", "1"}}},
      {"=v", {{"", "v"}}},
      {"a=1=2", {{"a", "1=2"}}},
      {"bad=%zz&ok=1", {{"ok", "1"}}},
      {"bad=%4&ok=1", {{"ok", "1"}}},
      {"bad%=1&ok=1", {{"ok", "1"}}},
      {"a=1;b=2&c=3", {{"c", "3"}}},
      {"semi;=x&c=%3B", {{"c", ";"}}},
      {"e=%C3%A9%c3%a9", {{"e", "\xc3\xa9\xc3\xa9"}}},
  };
  // QueryParams is a vector of pairs, so equality also checks order and duplicates.
  for (const auto& c : cases) EXPECT_EQ(parseQuery(c.query), c.want) << c.query;
}

TEST(Url, EncodeQuery) {
  // One call covers every treatment: kept characters, blank to '+', reserved ASCII to upper-case
  // "%XX", and each UTF-8 byte escaped on its own.
  EXPECT_EQ(formEscape("aZ09-_.~ +&=%/?\xc3\xa9"), "aZ09-_.~+%2B%26%3D%25%2F%3F%C3%A9");
  struct Case {
    QueryParams params;
    const char* want;
  } cases[] = {
      {{}, ""},
      {{{"session_id", "s 1&2+3"}}, "session_id=s+1%262%2B3"},
      // Sorted by key, byte-wise; values of one key keep their order.
      {{{"b", "2"}, {"a", "z"}, {"b", "1"}, {"B", "0"}, {"a", "y"}}, "B=0&a=z&a=y&b=2&b=1"},
      {{{"\xc3\xa9", "1"}, {"z", "2"}}, "z=2&%C3%A9=1"},
      {{{"flag", ""}}, "flag="},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeQuery(c.params), c.want) << c.want;
}

TEST(Url, RebuildPollQuery) {
  // The poll address keeps its other parameters and gets exactly one session_id.
  QueryParams params = parseQuery("token=a+b&session_id=old&flag&session_id=older&z=%7E");
  // Removes both earlier session_id pairs, not just the first, before the single new one is added.
  std::erase_if(params, [](const auto& p) { return p.first == "session_id"; });
  params.emplace_back("session_id", "id 1");
  // The other parameters survive decoding and re-encoding: "a+b" comes back as "a+b", "%7E" as a
  // plain '~', "flag" gains an '=', and sorting puts session_id between flag and token.
  EXPECT_EQ(encodeQuery(params), "flag=&session_id=id+1&token=a+b&z=~");
}

}  // namespace
}  // namespace ostrel
