// A cheap estimate of the length of a value's compact form, so that the canonical writer
// (base/json.h) can size its output once. Internal to base/.
#pragma once

#include <cstddef>

#include "base/json.h"

namespace ostrel::json_detail {

// Only a hint, never a bound: the writer still checks room for every token.
[[nodiscard]] std::size_t estimateCanonical(const Json& value);

}  // namespace ostrel::json_detail
