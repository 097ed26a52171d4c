// The JSON layer. nlohmann/json is the DOM and the parser; the writers are ours, because the
// documents the agent sends must have one exact form:
//  - keys of every object in ascending byte order (the DOM's object map keeps them so);
//  - "<", ">", "&", U+2028 and U+2029 written as \u escapes, besides what JSON requires;
//  - each byte that is not part of a valid UTF-8 sequence written as \ufffd;
//  - every number as the shortest decimal that reads back as the same double: plain digits when
//    the magnitude is 0 or in [1e-6, 1e21), else exponent form like 1e+21 or 1e-7
//    (9223372036854775807 is written 9223372036854776000, 3.0 is written 3).
//
// The writers are in json_writer.cpp, their string literals in json_string.h, numbers in
// json_number.cpp, the output size estimate in json_estimate.cpp, and the parser in
// json_reader.cpp.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel {

using Json = nlohmann::json;

// Compact form: no white space between tokens, no trailing line feed.
[[nodiscard]] std::string writeCanonical(const Json& value);
void appendCanonical(std::string& out, const Json& value);

// Two-space indented form: each member and element on a line of its own, one blank after each
// colon, empty objects and lists as {} and [], no line feed after the last closing bracket.
[[nodiscard]] std::string writeIndented(const Json& value);

// Appends `text` as a JSON string literal (quotes included) with the escapes above.
void appendJsonString(std::string& out, std::string_view text);

// Appends a number in the shortest round-trip form described above.
void appendJsonNumber(std::string& out, double number);

// Deepest nesting of lists and objects that parseJson accepts. The DOM copies and compares
// values recursively, so a hostile document must not be allowed to nest without bound.
inline constexpr std::size_t kMaxJsonDepth = 1000;

// Parses exactly one JSON value (white space around it allowed, nothing else). Never throws.
// A leading byte-order mark, a NUL byte anywhere, invalid UTF-8 inside strings, a number out of
// the double range and nesting deeper than kMaxJsonDepth are errors. Numbers are kept as
// nlohmann gives them (an integer stays an integer, so "-0" reads back as 0, while "-0.0" stays
// negative zero); the writers treat every number as a double. The error's text is such as "parse
// error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected
// '[', '{', or a literal".
[[nodiscard]] Result<Json> parseJson(std::string_view text);

}  // namespace ostrel
