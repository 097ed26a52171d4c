// Checks on what agents and admin clients send: the bearer token of a request, and request
// bodies that must be one JSON object with members of given types.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "devserver/http_message.h"

namespace ostrel::devserver {

using Json = nlohmann::json;

// The token of the request's one "Authorization: Bearer <token>" header; "" when there is none,
// more than one, or another scheme.
[[nodiscard]] std::string bearerOf(const HttpRequest& req);

// True when arrays and objects nest at most `limit` deep (strings skipped). Writing a stored
// document back out recurses once per level, so deeper input is refused before it is parsed.
[[nodiscard]] bool nestingWithin(std::string_view text, int limit);

// A request body that must be one JSON object (nesting at most 512 deep); std::nullopt for
// anything else.
[[nodiscard]] std::optional<Json> parseObject(std::string_view body);

// An integer within the 32-bit signed range (no fraction, no float).
[[nodiscard]] bool isInt32(const Json& v);

// Reads an optional member into `out` (left as it is when absent or null); false when it is
// present with another type.
[[nodiscard]] bool optText(const Json& doc, const char* key, std::string& out);
[[nodiscard]] bool optInt(const Json& doc, const char* key, std::int32_t& out);

}  // namespace ostrel::devserver
