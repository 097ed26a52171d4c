// Sizes in bytes, for limits and the texts that name them.
#pragma once

#include <cstddef>

namespace ostrel {

inline constexpr std::size_t kKiB = 1024;
inline constexpr std::size_t kMiB = 1024 * kKiB;

}  // namespace ostrel
