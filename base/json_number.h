// Numbers as the JSON writers (base/json.h) write them: the shortest decimal that reads back as
// the same double, plain digits when the magnitude is 0 or in [1e-6, 1e21), else exponent form.
// Internal to base/.
#pragma once

#include <cstddef>

namespace ostrel::json_detail {

// Room that writeNumber may use.
inline constexpr std::size_t kNumberRoom = 32;

// Writes `d` at p, which has kNumberRoom bytes; returns the end. Not finite: "null".
char* writeNumber(char* p, double d);

}  // namespace ostrel::json_detail
