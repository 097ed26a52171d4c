// SHA-256 (FIPS 180-4) and cryptographically secure random bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace ostrel::platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

[[nodiscard]] Sha256Digest sha256(std::string_view bytes);

// Fills `out` with `size` bytes from the system's secure random source.
[[nodiscard]] Result<void> randomBytes(std::uint8_t* out, std::size_t size);

}  // namespace ostrel::platform
