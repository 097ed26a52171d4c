// Reading the query of a request target: form decoding ("+" is a blank, "%XX" a byte) of
// "key=value" pairs separated by "&".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::devserver {

// Form decoding of one query component; std::nullopt for a bad "%" escape.
[[nodiscard]] std::optional<std::string> formDecode(std::string_view s);

// The values of `key` in a query, in order. Pairs whose key or value does not decode are
// skipped; a pair without "=" has the empty value.
[[nodiscard]] std::vector<std::string> queryValues(std::string_view query, std::string_view key);

// The first value of `key`, "" when there is none.
[[nodiscard]] std::string queryValue(std::string_view query, std::string_view key);

}  // namespace ostrel::devserver
