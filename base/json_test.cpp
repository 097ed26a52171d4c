/*
 * Tests the JSON layer from the outside, through appendJsonNumber, appendJsonString,
 * writeCanonical, writeIndented and parseJson. Number cases cover each branch of writeNumber, and
 * a random sample checks the short-decimal path against std::to_chars. String cases cover escapes
 * and UTF-8 repair, then place each special byte at every offset so that both the block scan and
 * the tail paths meet it. Writer tests check key order, appending, indentation and a large round
 * trip; parser tests check accepted input and the start of each error text.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace ostrel {
namespace {

// Records a non-fatal failure carrying the error text and returns a null Json, so the test goes on
// and the comparison that follows fails visibly instead of the test crashing on an empty Result.
Json parsed(std::string_view text) {
  Result<Json> v = parseJson(text);
  EXPECT_TRUE(v) << text << ": " << v.error().text;
  return v ? *std::move(v) : Json();
}

// The table reaches every branch of writeNumber: signed zero, integers below 2^53, fractions below
// 1e15 (short and 16–17 digit), fractions from 1e15 to 2^53, integers from 2^53 up to 1e21 padded
// with zeros, exponent form outside [1e-6, 1e21), and non-finite values as null.
TEST(JsonNumber, ShortestRoundTripForm) {
  struct Case {
    double value;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {3.0, "3"},
      {-3.0, "-3"},
      {0.5, "0.5"},
      {-0.25, "-0.25"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123.456, "123.456"},
      {-0.000123, "-0.000123"},
      {4503599627370495.5, "4503599627370495.5"},  // largest magnitudes with a fraction
      {-2251799813685247.75, "-2251799813685247.8"},
      {17179869184.0, "17179869184"},
      {9007199254740992.0, "9007199254740992"},
      {9007199254740993.0, "9007199254740992"},  // not representable: rounds to 2^53
      {9223372036854775807.0, "9223372036854776000"},
      {-9223372036854775807.0, "-9223372036854776000"},
      {18446744073709551615.0, "18446744073709552000"},
      {1e20, "100000000000000000000"},
      {123456789e12, "123456789000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {-2.5e21, "-2.5e+21"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {1e-7, "1e-7"},
      {9.99e-7, "9.99e-7"},
      {0.0000001, "1e-7"},
      {-1.25e-7, "-1.25e-7"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    // Starting from "x" checks that appendJsonNumber adds to the string rather than replacing it.
    std::string out = "x";
    appendJsonNumber(out, c.value);
    EXPECT_EQ(out, std::string("x") + c.want) << c.want;
  }
}

TEST(JsonNumber, ShortDecimalsAreWrittenAsTheGeneralRoutineWritesThem) {
  // Values with up to 15 significant digits take a quicker way than the rest: both must give
  // the shortest fixed form, so a pseudo-random sample of short decimals, of their neighbours
  // one step away and of full-precision values is compared with the library's.
  std::mt19937_64 random(20261217);
  auto check = [](double d) {
    char want[64];
    *std::to_chars(want, want + sizeof want, d, std::chars_format::fixed).ptr = '\0';
    std::string got;
    appendJsonNumber(got, d);
    return got == want ? std::string() : got + " != " + want;
  };
  int failures = 0;
  for (int i = 0; i < 300000 && failures < 5; ++i) {
    // At most 15 digits over 1 to 20 decimals gives values that writeShortFixed should handle
    // itself; for example 123456 / 10^4 is 12.3456.
    const int decimals = 1 + static_cast<int>(random() % 20);
    const auto digits = static_cast<double>(random() % 1000000000000000ULL);
    double d = digits / std::pow(10.0, decimals);
    // Case 0 keeps the short decimal; cases 1 and 2 move one step up or down, which usually needs
    // 16 or 17 digits, so writeShortFixed must return nullptr; case 3 takes a random bit pattern
    // in the range.
    switch (i % 4) {
      case 1:
        d = std::nextafter(d, 1e300);
        break;
      case 2:
        d = std::nextafter(d, 0.0);
        break;
      case 3: {
        const std::uint64_t bits = (random() % (0x4340000000000000ULL - 0x3EB0C6F7A0B5ED8DULL)) +
                                   0x3EB0C6F7A0B5ED8DULL;  // from 1e-6 up to 2^53
        std::memcpy(&d, &bits, sizeof d);
        break;
      }
    }
    // The writer and std::to_chars fixed agree only where the writer prints fixed notation with a
    // fraction; below 1e-6 it uses exponent form, and from 2^53 it pads with zeros instead of
    // spelling out the exact integer.
    if (d < 1e-6 || d >= 9007199254740992.0 || d == std::trunc(d)) continue;
    // Because 5 % 4 is 1, only the upward-neighbour samples are negated, which tests the sign
    // handling on the path that falls back to std::to_chars.
    if (i % 8 == 5) d = -d;
    // Stops after five mismatches so that a broken path reports a few examples instead of
    // thousands.
    if (std::string wrong = check(d); !wrong.empty()) {
      ADD_FAILURE() << wrong;
      ++failures;
    }
  }
}

// The DOM keeps integers as int64 or uint64, but the writers print each one as a double, so
// 9223372036854775807 rounds to 2^63 and is written 9223372036854776000.
TEST(JsonNumber, EveryDomNumberIsWrittenAsADouble) {
  struct Case {
    const char* input;
    const char* want;
  } cases[] = {
      {"9223372036854775807", "9223372036854776000"},  // int64 in the DOM
      {"-9223372036854775808", "-9223372036854776000"},
      {"18446744073709551615", "18446744073709552000"},  // uint64 in the DOM
      {"9007199254740993", "9007199254740992"},
      {"123456789012345678901234567890", "1.2345678901234568e+29"},  // double in the DOM
      {"3.0", "3"},
      {"1E2", "100"},
      {"0.0000001", "1e-7"},
      {"-0.0", "-0"},
      {"[1,-2,2.5]", "[1,-2,2.5]"},
  };
  for (const auto& c : cases) EXPECT_EQ(writeCanonical(parsed(c.input)), c.want) << c.input;
}

TEST(JsonString, Escapes) {
  struct Case {
    std::string input;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},  // DEL passes
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9|\xe2\x80\xaa", "\"\\u2028|\\u2029|\xe2\x80\xaa\""},
      {"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", "\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays as it is
      // One \ufffd per byte that is not part of a well-formed sequence.
      {"a\x81\xff"
       "b",
       R"("a\ufffd\ufffdb")"},
      {"\xc3", R"("\ufffd")"},                                // cut sequence at the end
      {"\xc3(", R"("\ufffd(")"},                              // bad continuation
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong "/"
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},            // overlong, three bytes
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate U+D800
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xe2\x80", R"("\ufffd\ufffd")"},
      {"\xe4\xb8(", R"("\ufffd\ufffd(")"},  // bad third byte
      {"\xdf(\xee\x80", R"("\ufffd(\ufffd\ufffd")"},
      {"\xdf\xbf\xe1\x80\x80\xef\xbf\xbf", "\"\xdf\xbf\xe1\x80\x80\xef\xbf\xbf\""},
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},
      // Long clean runs around bytes that need attention (the word-at-a-time path).
      {"abcdefghijklmnop<qrstuvwxyz0123456789\"",
       R"("abcdefghijklmnop\u003cqrstuvwxyz0123456789\"")"},
      {"abcdefgh\xffijklmnop", R"("abcdefgh\ufffdijklmnop")"},
      {"ABCDEFG&", R"("ABCDEFG\u0026")"},
      {"ABCDEFG\x1f", R"("ABCDEFG\u001f")"},
      {"ABCDEFG\x20", "\"ABCDEFG \""},
      {"ABCDEFG!#$%'()*+,-.=?@[]^_`{|}~", "\"ABCDEFG!#$%'()*+,-.=?@[]^_`{|}~\""},
  };
  // An empty input must still produce the two quotes, which is the rest == 0 return in
  // writeString.
  for (const auto& c : cases) {
    std::string out;
    appendJsonString(out, c.input);
    EXPECT_EQ(out, c.want) << c.input;
  }
}

// The writer scans blocks of bytes; every special byte or sequence must be found wherever it
// falls relative to block boundaries and the end of the text.
TEST(JsonString, EscapesAtEveryPosition) {
  struct Special {
    std::string raw;
    std::string escaped;
  } specials[] = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"<", "\\u003c"},
      {"&", "\\u0026"},
      {"\n", "\\n"},
      {"\x01", "\\u0001"},
      {"\x7f", "\x7f"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xe4\xb8\xad", "\xe4\xb8\xad"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xe2\x80\xa9", "\\u2029"},
      {"\xff", "\\ufffd"},
      {"\xe4\xb8", "\\ufffd\\ufffd"},
  };
  for (const auto& sp : specials) {
    // Lengths up to 40 cover more than two 16-byte or five 8-byte blocks, so the special lands
    // both inside full blocks and in the final partial block, with and without clean bytes after
    // it.
    for (std::size_t length = 0; length <= 40; ++length) {
      for (std::size_t at = 0; at <= length; ++at) {
        std::string prefix(at, 'x');
        std::string suffix(length - at, 'y');
        std::string out;
        appendJsonString(out, prefix + sp.raw + suffix);
        ASSERT_EQ(out, "\"" + prefix + sp.escaped + suffix + "\"")
            << "special " << sp.escaped << " at " << at << " of " << length;
      }
    }
  }
}

// Byte order puts "B" (0x42) before "a" (0x61), "b" and "z", and the two-byte key starting 0xC3
// last; nested objects must be sorted the same way.
TEST(JsonWriter, CanonicalSortsKeysByteWiseAtEveryLevel) {
  Json doc = Json::object();
  doc["type"] = "completed";
  doc["exit_code"] = -4;
  doc["error"] = "";
  doc["job_id"] = "j";
  doc["session_id"] = "s";
  doc["nested"] = {
      {"b", 1}, {"B", 2}, {"\xc3\xa9", 3}, {"a", Json::array()}, {"z", Json::object()}};
  doc["list"] = {true, false, nullptr, "x"};
  EXPECT_EQ(writeCanonical(doc),
            R"({"error":"","exit_code":-4,"job_id":"j","list":[true,false,null,"x"],)"
            R"("nested":{"B":2,"a":[],"b":1,"z":{},)"
            "\"\xc3\xa9\":3},"
            R"("session_id":"s","type":"completed"})");
}

// Both appendCanonical and appendJsonString must leave the existing "prefix:" text and the earlier
// output in place.
TEST(JsonWriter, AppendKeepsWhatIsThere) {
  std::string out = "prefix:";
  appendCanonical(out, Json{{"k", "<v>"}});
  EXPECT_EQ(out, R"(prefix:{"k":"\u003cv\u003e"})");
  appendJsonString(out, "");
  EXPECT_EQ(out, R"(prefix:{"k":"\u003cv\u003e"}"")");
}

// The 1e21 case checks that exponent-form numbers also appear inside indented output, at the right
// depth.
TEST(JsonWriter, Indented) {
  struct Case {
    const char* input;
    const char* want;
  } cases[] = {
      {"{}", "{}"},
      {"[]", "[]"},
      {"null", "null"},
      {R"("a<b")", R"("a\u003cb")"},
      {R"({"b":[1,{}],"a":{"x":[]}})",
       "{\n  \"a\": {\n    \"x\": []\n  },\n  \"b\": [\n    1,\n    {}\n  ]\n}"},
      {R"([[1e21]])", "[\n  [\n    1e+21\n  ]\n]"},
  };
  for (const auto& c : cases) EXPECT_EQ(writeIndented(parsed(c.input)), c.want) << c.input;
}

// 2000 records of one shape go through the sampled size estimate, and each name carries angle
// brackets, a tab, quotes and a two-byte letter, so escapes repeat throughout the buffer.
TEST(JsonWriter, LargeDocumentRoundTrips) {
  Json doc = Json::array();
  for (int i = 0; i < 2000; ++i) {
    doc.push_back({{"name", "item <" + std::to_string(i) + "> \xc3\xa9\t\"q\""},
                   {"size", i * 1048576LL},
                   {"ratio", i / 7.0},
                   {"ok", i % 2 == 0}});
  }
  std::string text = writeCanonical(doc);
  Json again = parsed(text);
  // Writing the parsed text again must give the same bytes, which holds only if every escape and
  // number reads back unchanged.
  EXPECT_EQ(writeCanonical(again), text);
  // DOM equality holds because each ratio is written in the shortest form that reads back as the
  // same double, and each size comes back as an integer.
  EXPECT_EQ(again, doc);
}

// Leading and trailing space, tab, CR and LF are all accepted around the single value.
TEST(JsonParse, AcceptsOneValueWithWhiteSpace) {
  Result<Json> v = parseJson(" \t\r\n{\"ok\":true,\"data\":null} \n");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["ok"], true);
  // A repeated key: the later value wins.
  v = parseJson(R"({"a":1,"a":2})");
  ASSERT_TRUE(v);
  EXPECT_EQ(writeCanonical(*v), R"({"a":2})");
}

TEST(JsonParse, Errors) {
  struct Case {
    std::string input;
    const char* wantPrefix;
  } cases[] = {
      {"", "parse error at line 1, column 1: syntax error while parsing value - unexpected end"},
      {"{} {}", "parse error at line 1, column 4: syntax error"},
      {"\xef\xbb\xbf{}",
       "parse error at line 1, column 1: syntax error while parsing value - "
       "unexpected byte-order mark"},
      {"WARNING: x\n{}", "parse error"},
      {"{\"a\":1,}", "parse error"},
      {"\"\xff\"", "parse error"},
      {"1e400", "number overflow"},
      {std::string("{}\0{", 4), "parse error at byte 2: unexpected NUL byte"},
      {std::string("\"a\0\"", 4), "parse error at byte 2: unexpected NUL byte"},
      {"// c\n1", "parse error"},
      {std::string(1001, '['), "parse error: nesting deeper than 1000 levels"},
  };
  for (const auto& c : cases) {
    Result<Json> v = parseJson(c.input);
    // ASSERT stops at the first input that is wrongly accepted, so that error() is never read from
    // a successful Result.
    ASSERT_FALSE(v) << c.input;
    EXPECT_TRUE(v.error().text.starts_with(c.wantPrefix)) << c.input << " gave: " << v.error().text;
  }
  // An unfinished literal must fail even though it is a prefix of a valid one.
  EXPECT_FALSE(parseJson("nul"));
  // Exactly 1000 levels pass, while the 1001 brackets above fail at the 1001st start_array, where
  // enter() stops the parse.
  std::string deep = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_TRUE(parseJson(deep));
}

}  // namespace
}  // namespace ostrel
