#include "base/json_number.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/json.h"

namespace ostrel {
namespace json_detail {

char* writeNumber(char* p, double d) {
  if (!std::isfinite(d)) {
    std::memcpy(p, "null", 4);
    return p + 4;
  }
  if (d == 0) {
    if (std::signbit(d)) *p++ = '-';
    *p++ = '0';
    return p;
  }
  double magnitude = std::fabs(d);
  // Integers below 2^53 are exact, and no shorter digit string reads back as the same value.
  if (magnitude < 9007199254740992.0 && d == std::trunc(d)) {
    return std::to_chars(p, p + 32, static_cast<std::int64_t>(d)).ptr;
  }
  // Below 2^53 a value that is not an integer has digits after the point in every
  // representation that reads back as it, so the shortest fixed notation has the same digits
  // as the shortest scientific one, point placed and zeros padded exactly as written below.
  // (From 2^53 up the fixed notation would spell out the exact integer instead.)
  if (magnitude >= 1e-6 && magnitude < 9007199254740992.0) {
    return std::to_chars(p, p + 32, d, std::chars_format::fixed).ptr;
  }
  char buf[40];
  char* end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr;
  // buf holds [-]D[.DDD]e(+|-)XX
  const char* q = buf;
  bool negative = *q == '-';
  if (negative) ++q;
  char digits[24];
  std::size_t count = 0;
  while (*q != 'e') {
    if (*q != '.') digits[count++] = *q;
    ++q;
  }
  const char* expText = q + 1;
  int exponent = 0;
  std::from_chars(expText[0] == '+' ? expText + 1 : expText, end, exponent);
  if (magnitude >= 1e-6 && magnitude < 1e21) {
    if (negative) *p++ = '-';
    int point = exponent + 1;  // digits before the decimal point
    if (point <= 0) {
      *p++ = '0';
      *p++ = '.';
      for (int k = 0; k < -point; ++k) *p++ = '0';
      std::memcpy(p, digits, count);
      p += count;
    } else if (static_cast<std::size_t>(point) >= count) {
      std::memcpy(p, digits, count);
      p += count;
      for (std::size_t k = count; k < static_cast<std::size_t>(point); ++k) *p++ = '0';
    } else {
      std::memcpy(p, digits, static_cast<std::size_t>(point));
      p += point;
      *p++ = '.';
      std::memcpy(p, digits + point, count - static_cast<std::size_t>(point));
      p += count - static_cast<std::size_t>(point);
    }
    return p;
  }
  // Exponent form: the mantissa as written, then the exponent without leading zeros.
  std::size_t mantissa = static_cast<std::size_t>(expText - 1 - buf);
  std::memcpy(p, buf, mantissa);
  p += mantissa;
  *p++ = 'e';
  *p++ = exponent < 0 ? '-' : '+';
  return std::to_chars(p, p + 8, exponent < 0 ? -exponent : exponent).ptr;
}

}  // namespace json_detail

void appendJsonNumber(std::string& out, double number) {
  char text[json_detail::kNumberRoom];
  out.append(text, static_cast<std::size_t>(json_detail::writeNumber(text, number) - text));
}

}  // namespace ostrel
