// Small encodings the development server needs: its strict reading of base64, random
// identifiers and tokens, and RFC 3339 times. Base64 itself is the project's (base/base64.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::devserver {

// Strict decoding: length a multiple of 4, "=" only as the last one or two characters, nothing
// outside the alphabet (so no line breaks, which decodeBase64 of base/base64.h skips). Empty text
// gives empty bytes. std::nullopt on any fault.
[[nodiscard]] std::optional<std::string> decodeStrictBase64(std::string_view text);

// `n` bytes from the system's secure random source (aborts if it is unavailable).
[[nodiscard]] std::string randomBytes(std::size_t n);
[[nodiscard]] std::string randomHex(std::size_t bytes);
[[nodiscard]] std::string randomUrlToken(std::size_t bytes);  // URL-safe base64, no padding

// "2006-01-02T15:04:05Z".
[[nodiscard]] std::string rfc3339(std::chrono::system_clock::time_point t);

// Constant-time comparison of two secrets.
[[nodiscard]] bool secretEquals(std::string_view a, std::string_view b);

}  // namespace ostrel::devserver
