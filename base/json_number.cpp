#include "base/json_number.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/json.h"

namespace ostrel {
namespace json_detail {
namespace {

constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Magnitudes from 1e-6 below 1e15 that are not integers and whose shortest digits number 15 or
// fewer (a size with two decimals, a percentage), written without the general routine: scaled
// by 10^K so that an integer M of at most 15 digits stands for it. Two doubles differ by more
// than 2^-52 of their size, so at that scale the values that read back as `magnitude` span less
// than 0.25: at most one integer. If M / 10^K reads back as `magnitude` (the division is
// correctly rounded), M is that integer, every decimal of at most 15 digits that reads back is
// M with zeros cut off its end, and the shortest is M with all of them cut. Otherwise nullptr:
// the shortest digits number 16 or 17.
char* writeShortFixed(char* p, double magnitude) {
  int decimals = 15;  // K: 15 digits in all, fewer when the integer part has some
  for (double bound = 1; magnitude >= bound && decimals > 0; bound *= 10) --decimals;
  if (decimals == 0) return nullptr;
  if (magnitude < 1) {
    for (double bound = 0.1; magnitude < bound && decimals < 21; bound /= 10) ++decimals;
  }
  const double scaled = std::nearbyint(magnitude * kPow10[decimals]);
  if (scaled >= 1e15 || scaled / kPow10[decimals] != magnitude) return nullptr;
  auto m = static_cast<std::uint64_t>(scaled);
  while (decimals > 0 && m % 10 == 0) {
    m /= 10;
    --decimals;
  }
  char digits[24];
  const auto count =
      static_cast<int>(std::to_chars(digits, digits + sizeof digits, m).ptr - digits);
  if (count > decimals) {
    const auto whole = static_cast<std::size_t>(count - decimals);
    std::memcpy(p, digits, whole);
    p += whole;
    *p++ = '.';
    std::memcpy(p, digits + whole, static_cast<std::size_t>(decimals));
    return p + decimals;
  }
  *p++ = '0';
  *p++ = '.';
  for (int k = count; k < decimals; ++k) *p++ = '0';
  std::memcpy(p, digits, static_cast<std::size_t>(count));
  return p + count;
}

}  // namespace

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
  // as the shortest scientific one, the point placed. (From 2^53 up the fixed notation would
  // spell out the exact integer instead.)
  if (magnitude >= 1e-6 && magnitude < 9007199254740992.0) {
    if (magnitude < 1e15) {
      char* start = p;
      if (d < 0) *p++ = '-';
      if (char* end = writeShortFixed(p, magnitude)) return end;
      p = start;
    }
    return std::to_chars(p, p + 32, d, std::chars_format::fixed).ptr;
  }
  if (magnitude < 1e-6 || magnitude >= 1e21) {
    // Exponent form: the shortest scientific form, its exponent without leading zeros.
    char* end = std::to_chars(p, p + 32, d, std::chars_format::scientific).ptr;
    char* e = p;
    while (*e != 'e') ++e;
    char* digit = e + 2;  // after the exponent's sign
    char* first = digit;
    while (first + 1 < end && *first == '0') ++first;
    if (first == digit) return end;
    std::memmove(digit, first, static_cast<std::size_t>(end - first));
    return digit + (end - first);
  }
  // From 2^53 below 1e21: the shortest digits, padded with zeros up to the point.
  char buf[40];
  char* end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr;
  // buf holds [-]D[.DDD]e+XX
  const char* q = buf;
  if (*q == '-') *p++ = *q++;
  std::size_t count = 0;
  for (; *q != 'e'; ++q) {
    if (*q != '.') p[count++] = *q;
  }
  int exponent = 0;
  std::from_chars(q + 2, end, exponent);
  p += count;
  for (std::size_t k = count; k < static_cast<std::size_t>(exponent) + 1; ++k) *p++ = '0';
  return p;
}

}  // namespace json_detail

void appendJsonNumber(std::string& out, double number) {
  char text[json_detail::kNumberRoom];
  out.append(text, static_cast<std::size_t>(json_detail::writeNumber(text, number) - text));
}

}  // namespace ostrel
