// The exact text the agent must send for a parsed document, written here independently of the
// agent's own writer: keys in ascending byte order at every level, compact or two-space indented,
// strings escaped as the server side expects ("<", ">", "&", U+2028, U+2029 as \u escapes).
// Comparing a request's raw bytes with this text checks key order, spacing and escapes at once.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace ostrel::e2e {

[[nodiscard]] std::string canonicalCompact(const nlohmann::ordered_json& value);
[[nodiscard]] std::string canonicalIndented(const nlohmann::ordered_json& value);

// The keys of an object in the order the text had them.
[[nodiscard]] std::vector<std::string> keysInOrder(const nlohmann::ordered_json& object);

}  // namespace ostrel::e2e
