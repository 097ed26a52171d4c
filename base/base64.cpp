#include "base/base64.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace ostrel {
namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> makeDecodeTable() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (int i = 0; i < 64; ++i) {
    t[static_cast<unsigned char>(kStdAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return t;
}
constexpr std::array<std::uint8_t, 256> kDecode = makeDecodeTable();

bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

Failure<Error> illegalAt(std::size_t offset) {
  return fail("illegal base64 data at input byte " + std::to_string(offset));
}

// The two characters of every 12-bit value, so that three bytes are encoded with two lookups.
using PairTable = std::array<std::array<char, 2>, 4096>;
constexpr PairTable makePairTable(const char* alphabet) {
  PairTable t{};
  for (int v = 0; v < 4096; ++v) t[v] = {alphabet[v >> 6], alphabet[v & 63]};
  return t;
}
constexpr PairTable kStdPairs = makePairTable(kStdAlphabet);
constexpr PairTable kUrlPairs = makePairTable(kUrlAlphabet);

// Writes the encoding of n bytes at in to out (which has room for base64Length(n) characters),
// padded with "=" when `pad`. Returns the number of characters written.
std::size_t encodeInto(char* out, const unsigned char* in, std::size_t n, const char* alphabet,
                       bool pad) {
  const PairTable& pairs = alphabet == kStdAlphabet ? kStdPairs : kUrlPairs;
  char* o = out;
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8) | in[i + 2];
    std::memcpy(o, pairs[v >> 12].data(), 2);
    std::memcpy(o + 2, pairs[v & 0xFFF].data(), 2);
    o += 4;
  }
  std::size_t rest = n - i;
  if (rest != 0) {
    std::uint32_t v = std::uint32_t(in[i]) << 16;
    if (rest == 2) v |= std::uint32_t(in[i + 1]) << 8;
    *o++ = alphabet[v >> 18];
    *o++ = alphabet[(v >> 12) & 63];
    if (rest == 2) {
      *o++ = alphabet[(v >> 6) & 63];
    } else if (pad) {
      *o++ = '=';
    }
    if (pad) *o++ = '=';
  }
  return static_cast<std::size_t>(o - out);
}

}  // namespace

Result<std::string> decodeBase64(std::string_view text) {
  std::string out;
  out.resize(text.size() / 4 * 3 + 3);
  char* o = out.data();
  const std::size_t n = text.size();
  std::size_t si = 0;
  while (true) {
    // Fast path: four alphabet characters in a row.
    while (si + 4 <= n) {
      std::uint8_t a = kDecode[static_cast<unsigned char>(text[si])];
      std::uint8_t b = kDecode[static_cast<unsigned char>(text[si + 1])];
      std::uint8_t c = kDecode[static_cast<unsigned char>(text[si + 2])];
      std::uint8_t d = kDecode[static_cast<unsigned char>(text[si + 3])];
      if (((a | b | c | d) & 0xC0) != 0) break;  // an entry of kInvalid has these bits
      std::uint32_t v =
          (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | d;
      o[0] = static_cast<char>(v >> 16);
      o[1] = static_cast<char>(v >> 8);
      o[2] = static_cast<char>(v);
      o += 3;
      si += 4;
    }
    // One quantum, character by character: line breaks are skipped, padding ends the input.
    std::uint8_t quad[4] = {0, 0, 0, 0};
    std::size_t j = 0;
    std::size_t quantumStart = si;
    bool padded = false;
    while (j < 4) {
      if (si == n) {
        if (j == 0) {
          out.resize(static_cast<std::size_t>(o - out.data()));
          return out;
        }
        // The input ends inside a quantum that has no padding.
        return illegalAt(quantumStart);
      }
      char ch = text[si++];
      std::uint8_t v = kDecode[static_cast<unsigned char>(ch)];
      if (v != kInvalid) {
        if (j == 0) quantumStart = si - 1;
        quad[j++] = v;
        continue;
      }
      if (isLineBreak(ch)) continue;
      if (ch != '=') return illegalAt(si - 1);
      // Padding: allowed after two or three characters of the quantum.
      if (j < 2) return illegalAt(si - 1);
      if (j == 2) {
        while (si < n && isLineBreak(text[si])) ++si;
        if (si == n) return illegalAt(n);
        if (text[si] != '=') return illegalAt(si - 1);
        ++si;
      }
      while (si < n && isLineBreak(text[si])) ++si;
      if (si < n) return illegalAt(si);  // something follows the padding
      padded = true;
      break;
    }
    std::uint32_t v = (std::uint32_t(quad[0]) << 18) | (std::uint32_t(quad[1]) << 12) |
                      (std::uint32_t(quad[2]) << 6) | quad[3];
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>(v >> 8);
    o[2] = static_cast<char>(v);
    o += padded ? j - 1 : 3;
    if (padded) {
      out.resize(static_cast<std::size_t>(o - out.data()));
      return out;
    }
  }
}

std::string encodeBase64(std::string_view in) {
  std::string out;
  appendBase64(out, in);
  return out;
}

void appendBase64(std::string& out, std::string_view in) {
  std::size_t old = out.size();
  out.resize(old + base64Length(in.size()));
  encodeInto(out.data() + old, reinterpret_cast<const unsigned char*>(in.data()), in.size(),
             kStdAlphabet, true);
}

std::string encodeBase64UrlRaw(std::string_view in) {
  std::string out(base64Length(in.size()), '\0');
  out.resize(encodeInto(out.data(), reinterpret_cast<const unsigned char*>(in.data()), in.size(),
                        kUrlAlphabet, false));
  return out;
}

}  // namespace ostrel
