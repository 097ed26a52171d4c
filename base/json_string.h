// The string literals of the JSON writers (base/json.h): the escapes, the replacement of invalid
// UTF-8, and the block-wise scan that copies clean runs of text. Inline, because the writers'
// object loop writes keys and texts through it without a call per member. Internal to base/.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) && !defined(OSTREL_JSON_PORTABLE_SCAN)
#include <emmintrin.h>
#endif

#include "base/utf8.h"

namespace ostrel::json_detail {

struct Escape {
  char text[6];
  std::uint8_t length;
};

constexpr std::array<Escape, 128> makeEscapeTable() {
  constexpr char kHex[] = "0123456789abcdef";
  std::array<Escape, 128> t{};
  for (int c = 0; c < 128; ++c) {
    t[c] = Escape{{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]}, 6};
  }
  t['"'] = Escape{{'\\', '"'}, 2};
  t['\\'] = Escape{{'\\', '\\'}, 2};
  t['\b'] = Escape{{'\\', 'b'}, 2};
  t['\f'] = Escape{{'\\', 'f'}, 2};
  t['\n'] = Escape{{'\\', 'n'}, 2};
  t['\r'] = Escape{{'\\', 'r'}, 2};
  t['\t'] = Escape{{'\\', 't'}, 2};
  return t;
}
inline constexpr std::array<Escape, 128> kEscape = makeEscapeTable();

// Finding the bytes that need attention, a block at a time: 16 bytes with SSE2 (every x86-64
// build), else 8 bytes in a 64-bit word (the 32-bit build; OSTREL_JSON_PORTABLE_SCAN selects it
// anywhere, so that its tests run on every build). The mask has bit k set when byte k
// of the block needs attention (its lowest set bit is exact; bits above it may be spurious).
#if defined(__SSE2__) && !defined(OSTREL_JSON_PORTABLE_SCAN)
constexpr std::size_t kBlock = 16;
constexpr std::size_t kMaskBitsPerByte = 1;
inline std::uint32_t attentionMask(const unsigned char* s) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  // A signed comparison with 0x20 catches the control characters and every byte >= 0x80.
  // '"' 0x22 and '&' 0x26 differ only in bit 2, '<' 0x3C and '>' 0x3E only in bit 1, so
  // setting that bit first finds each pair with one comparison.
  __m128i low = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  __m128i quoteAmp = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x04)), _mm_set1_epi8(0x26));
  __m128i angle = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x02)), _mm_set1_epi8(0x3E));
  __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  __m128i hit = _mm_or_si128(_mm_or_si128(low, quoteAmp), _mm_or_si128(angle, backslash));
  return static_cast<std::uint32_t>(_mm_movemask_epi8(hit));
}
inline int firstAttention(std::uint32_t mask) { return __builtin_ctz(mask); }
#else
constexpr std::size_t kBlock = 8;
constexpr std::size_t kMaskBitsPerByte = 8;
inline std::uint64_t attentionMask(const unsigned char* s) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::uint64_t w;
  std::memcpy(&w, s, 8);  // little-endian: byte k of the block is bits 8k..8k+7
  auto hasZero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  std::uint64_t any = w & kHigh;                          // non-ASCII
  any |= (w - kOnes * 0x20) & ~w & kHigh;                 // control characters
  any |= hasZero((w ^ (kOnes * 0x22)) & (kOnes * 0xFB));  // '"' 0x22 and '&' 0x26
  any |= hasZero((w ^ (kOnes * 0x3C)) & (kOnes * 0xFD));  // '<' 0x3C and '>' 0x3E
  any |= hasZero(w ^ (kOnes * 0x5C));                     // '\\'
  return any;
}
inline int firstAttention(std::uint64_t mask) { return __builtin_ctzll(mask) / 8; }
#endif

// Copies n < 16 bytes with fixed-size moves (two overlapping ones), not a library call.
[[gnu::always_inline]] inline void copyShort(unsigned char* to, const unsigned char* from,
                                             std::size_t n) {
  if (n >= 8) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else if (n >= 2) {
    std::memcpy(to, from, 2);
    std::memcpy(to + n - 2, from + n - 2, 2);
  } else if (n == 1) {
    to[0] = from[0];
  }
}

// Writes the escape of the ASCII byte c at p (six bytes are stored, its length counts); returns
// the end.
[[gnu::always_inline]] inline char* writeEscape(char* p, unsigned char c) {
  const Escape& e = kEscape[c];
  std::memcpy(p, e.text, 6);
  return p + e.length;
}

// Room a string literal of n bytes may need: six per byte, the quotes, and one block of slack
// for the block-wide stores.
constexpr std::size_t literalRoom(std::size_t n) { return 6 * n + 2 + kBlock; }

// Writes the literal for n bytes at s into p, which has literalRoom(n) bytes. Returns the end.
// `readable` (at least n) is how many bytes from s may be loaded: a std::string's buffer holds
// capacity() + 1 bytes, so the last block of a short string can be loaded in place, its bytes
// past the end masked off, instead of being copied out first.
[[gnu::always_inline]] inline char* writeString(char* p, const unsigned char* s, std::size_t n,
                                                std::size_t readable) {
  *p++ = '"';
  std::size_t i = 0;
  while (true) {
    // Copy clean bytes a block at a time up to the next byte that needs attention. Each block
    // is stored whole; only the clean part of it counts.
    while (true) {
      std::size_t rest = n - i;
      if (rest >= kBlock) {
        auto mask = attentionMask(s + i);
        std::memcpy(p, s + i, kBlock);
        if (mask == 0) {
          p += kBlock;
          i += kBlock;
          continue;
        }
        const std::size_t base = i;
        int k = firstAttention(mask);
        p += k;
        i += static_cast<std::size_t>(k);
        if constexpr (kMaskBitsPerByte == 1) {
          // More escapes in this block are found in the same (exact) mask, not by loading the
          // block again: after each one the block's rest is stored again where it now goes.
          while (s[i] < 0x80 && n - i > kBlock) {
            p = writeEscape(p, s[i++]);
            std::memcpy(p, s + i, kBlock);
            mask &= mask - 1;
            const std::size_t next = mask == 0 ? base + kBlock : base + firstAttention(mask);
            p += next - i;
            i = next;
            if (mask == 0) break;
          }
          if (mask == 0) continue;  // the rest of the block was clean
        }
        break;
      }
      if (rest == 0) {
        *p++ = '"';
        return p;
      }
      decltype(attentionMask(s)) mask;
      if (readable - i >= kBlock) {
        mask = attentionMask(s + i) & ((decltype(mask)(1) << (rest * kMaskBitsPerByte)) - 1);
        std::memcpy(p, s + i, kBlock);
      } else if (kMaskBitsPerByte == 1 && n >= kBlock) {
        // The last block of the text ends exactly at its end; it starts before s + i, so its
        // mask is shifted past the bytes already written. (Only with the exact SSE2 mask: the
        // word-wise mask may carry a spurious bit up from a byte below s + i.)
        mask = attentionMask(s + n - kBlock) >> ((kBlock - rest) * kMaskBitsPerByte);
        copyShort(reinterpret_cast<unsigned char*>(p), s + i, rest);
      } else {
        unsigned char tail[kBlock];
        std::memset(tail, 'a', kBlock);  // clean filler
        copyShort(tail, s + i, rest);
        mask = attentionMask(tail);
        std::memcpy(p, tail, kBlock);
      }
      if (mask == 0) {
        p += rest;
        *p++ = '"';
        return p;
      }
      int k = firstAttention(mask);
      p += k;
      i += static_cast<std::size_t>(k);
      break;
    }
    // s[i] needs attention: escape it, or check the UTF-8 run that starts here.
    unsigned char c = s[i];
    if (c < 0x80) {
      p = writeEscape(p, c);
      ++i;
      continue;
    }
    do {
      // Two-byte letters and the three-byte ranges without exceptions (E1..EC, EE..EF) are
      // checked here; the rest by the full rules.
      auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
      std::size_t len;
      if (c >= 0xC2 && c <= 0xDF && n - i >= 2 && cont(s[i + 1])) {
        len = 2;
      } else if (c >= 0xE1 && c <= 0xEF && c != 0xED && n - i >= 3 && cont(s[i + 1]) &&
                 cont(s[i + 2])) {
        len = 3;
      } else {
        len = utf8::sequenceLength(s + i, n - i);
      }
      if (len == 0) {
        std::memcpy(p, "\\ufffd", 6);
        p += 6;
        ++i;
      } else if (len == 3 && c == 0xE2 && s[i + 1] == 0x80 && (s[i + 2] & 0xFE) == 0xA8) {
        std::memcpy(p, s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
        p += 6;
        i += 3;
      } else {
        for (std::size_t k = 0; k < len; ++k) p[k] = static_cast<char>(s[i + k]);
        p += len;
        i += len;
      }
    } while (i < n && (c = s[i]) >= 0x80);
  }
}

}  // namespace ostrel::json_detail
