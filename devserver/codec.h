// Small encodings the development server needs: base64 (standard alphabet, padded), random
// identifiers and tokens, and RFC 3339 times.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::devserver {

[[nodiscard]] std::string encodeBase64(std::string_view bytes);
// Strict decoding: length a multiple of 4, "=" only as the last one or two characters, nothing
// outside the alphabet. Empty text gives empty bytes. std::nullopt on any fault.
[[nodiscard]] std::optional<std::string> decodeBase64(std::string_view text);

// `n` bytes from the system's secure random source (aborts if it is unavailable).
[[nodiscard]] std::string randomBytes(std::size_t n);
[[nodiscard]] std::string randomHex(std::size_t bytes);
[[nodiscard]] std::string randomUrlToken(std::size_t bytes);  // URL-safe base64, no padding

// "2006-01-02T15:04:05Z".
[[nodiscard]] std::string rfc3339(std::chrono::system_clock::time_point t);

// Constant-time comparison of two secrets.
[[nodiscard]] bool secretEquals(std::string_view a, std::string_view b);

}  // namespace ostrel::devserver
