#include "base/base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

// x86 processors encode with SSSE3 where they have it (a check at run time); others, and the build
// that tests the portable code, twelve bytes at a time in plain C++.
#if (defined(__x86_64__) || defined(__i386__)) && !defined(OSTREL_PORTABLE_BASE64)
#define OSTREL_BASE64_SSSE3 1
#include <tmmintrin.h>
#endif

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

std::uint64_t loadBigEndian64(const unsigned char* p) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

#ifdef OSTREL_BASE64_SSSE3
bool hasSsse3() {
  static const bool has = __builtin_cpu_supports("ssse3");
  return has;
}

// Encodes twelve bytes into sixteen characters a step, as long as sixteen bytes can be loaded, and
// returns how many bytes it took (a multiple of 3). Each 32-bit lane gets three bytes, whose four
// 6-bit values two multiplies move into its four bytes; a value becomes its character by adding
// an offset chosen by its range (A-Z, a-z, 0-9, then the alphabet's last two characters).
__attribute__((target("ssse3"))) std::size_t encodeSsse3(char* out, const unsigned char* in,
                                                         std::size_t n, const char* alphabet) {
  const __m128i spread = _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
  const __m128i offsets =
      _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                    '0' - 52, '0' - 52, '0' - 52, static_cast<char>(alphabet[62] - 62),
                    static_cast<char>(alphabet[63] - 63), 'A', 0, 0);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 12) {
    const __m128i bytes =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)), spread);
    const __m128i high = _mm_mulhi_epu16(_mm_and_si128(bytes, _mm_set1_epi32(0x0fc0fc00)),
                                         _mm_set1_epi32(0x04000040));
    const __m128i low = _mm_mullo_epi16(_mm_and_si128(bytes, _mm_set1_epi32(0x003f03f0)),
                                        _mm_set1_epi32(0x01000010));
    const __m128i values = _mm_or_si128(high, low);
    // 0 for a-z, 1 to 12 for 0-9 and the last two, 13 for A-Z: the index of the offset.
    __m128i range = _mm_subs_epu8(values, _mm_set1_epi8(51));
    range = _mm_or_si128(
        range, _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), values), _mm_set1_epi8(13)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i / 3 * 4),
                     _mm_add_epi8(_mm_shuffle_epi8(offsets, range), values));
  }
  return i;
}
#endif

// Writes the encoding of n bytes at in to out (which has room for base64Length(n) characters),
// padded with "=" when `pad`. Returns the number of characters written.
std::size_t encodeInto(char* out, const unsigned char* in, std::size_t n, const char* alphabet,
                       bool pad) {
  const PairTable& pairs = alphabet == kStdAlphabet ? kStdPairs : kUrlPairs;
  char* o = out;
  std::size_t i = 0;
#ifdef OSTREL_BASE64_SSSE3
  if (hasSsse3()) {
    i = encodeSsse3(out, in, n, alphabet);
    o += i / 3 * 4;
  }
#endif
  // Twelve bytes a step, read as two overlapping big-endian words (bytes 0-7 and 6-13, of which
  // the top six bytes count) and written as one 16-character store: fewer loads and stores than
  // three bytes at a time, on which a 10 MiB artifact's encoding spends most of its time.
  for (; i + 14 <= n; i += 12) {
    const std::uint64_t a = loadBigEndian64(in + i);
    const std::uint64_t b = loadBigEndian64(in + i + 6);
    char chars[16];
    std::memcpy(chars, pairs[(a >> 52) & 0xFFF].data(), 2);
    std::memcpy(chars + 2, pairs[(a >> 40) & 0xFFF].data(), 2);
    std::memcpy(chars + 4, pairs[(a >> 28) & 0xFFF].data(), 2);
    std::memcpy(chars + 6, pairs[(a >> 16) & 0xFFF].data(), 2);
    std::memcpy(chars + 8, pairs[(b >> 52) & 0xFFF].data(), 2);
    std::memcpy(chars + 10, pairs[(b >> 40) & 0xFFF].data(), 2);
    std::memcpy(chars + 12, pairs[(b >> 28) & 0xFFF].data(), 2);
    std::memcpy(chars + 14, pairs[(b >> 16) & 0xFFF].data(), 2);
    std::memcpy(o, chars, sizeof chars);
    o += sizeof chars;
  }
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
