#include "base/base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel {
namespace {

TEST(Base64, Encode) {
  struct Case {
    std::string bytes;
    const char* standard;
    const char* urlRaw;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {std::string("\0\0\0", 3), "AAAA", "AAAA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeBase64(c.bytes), c.standard) << c.standard;
    EXPECT_EQ(encodeBase64UrlRaw(c.bytes), c.urlRaw) << c.standard;
  }
  EXPECT_EQ(encodeBase64UrlRaw(std::string(16, '\xff')).size(), 22u);
}

// Every length up to a few of the encoder's 12-byte steps, whatever the bytes, against the
// definition: six bits at a time from the top, padding to a multiple of four.
TEST(Base64, EncodeMatchesTheDefinitionAtEveryLength) {
  auto definition = [](std::string_view bytes, std::string_view alphabet, bool pad) {
    std::string out;
    std::size_t bits = bytes.size() * 8;
    for (std::size_t at = 0; at < bits; at += 6) {
      unsigned v = 0;
      for (std::size_t b = at; b < at + 6; ++b) {
        unsigned bit = b < bits ? (static_cast<unsigned char>(bytes[b / 8]) >> (7 - b % 8)) & 1 : 0;
        v = (v << 1) | bit;
      }
      out += alphabet[v];
    }
    while (pad && out.size() % 4 != 0) out += '=';
    return out;
  };
  const std::string standard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string bytes;
  std::uint32_t x = 7;
  for (int n = 0; n <= 64; ++n) {
    EXPECT_EQ(encodeBase64(bytes), definition(bytes, standard, true)) << n << " bytes";
    EXPECT_EQ(encodeBase64UrlRaw(bytes), definition(bytes, url, false)) << n << " bytes";
    x = x * 1664525 + 1013904223;
    bytes.push_back(static_cast<char>(x >> 24));
  }
}

TEST(Base64, AppendBlockWise) {
  std::string data;
  for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>(i * 7));
  std::string whole = encodeBase64(data);
  std::string blocks = "prefix";
  for (std::size_t at = 0; at < data.size(); at += 300) {
    appendBase64(blocks, std::string_view(data).substr(at, 300));
  }
  EXPECT_EQ(blocks, "prefix" + whole);
  auto back = decodeBase64(whole);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, data);
}

TEST(Base64, Decode) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"", ""},
      {"\r\n", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYmFy", "foobar"},
      {"+/+/", "\xfb\xff\xbf"},
      {"Zm9v\r\nYmFy\n", "foobar"},
      {"Z\nm\r9\nv", "foo"},
      {"Zg=\n=", "f"},  // line break inside the padding
      {"Zg==\r\n", "f"},
      {"Zh==", "f"},  // trailing bits need not be zero
      {"Zm9=", "fo"},
      {"QUJD\r\nREVG\nRw==", "ABCDEFG"},
  };
  for (const auto& c : cases) {
    auto got = decodeBase64(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(Base64, DecodeErrorsNameTheOffendingByte) {
  struct Case {
    std::string text;
    std::size_t offset;
  } cases[] = {
      {"!!!!", 0},
      {"Zm9v!", 4},
      {"Zm9vYm-y", 6},  // URL-safe alphabet is not accepted
      {"Zm 9v", 2},     // blanks are not skipped
      {"====", 0},
      {"=Zm9", 0},
      {"Q===", 1},  // padding after one character
      {"Q=", 1},
      {"QQ=Q", 2},   // "=" not followed by "="
      {"QQ==Q", 4},  // data after the padding
      {"QUJDRA==QUJD", 8},
      {"Zm8==", 4},
      {"Zm9vYmE====", 8},
      {"QQ=", 3},  // padding cut short: the end of the input
      {"QQ=\n", 4},
      // Input that ends inside a quantum: the offset where that quantum began.
      {"Q", 0},
      {"QQ", 0},
      {"QQQ", 0},
      {"Zm9vQ", 4},
      {"Zm9vQQQ", 4},
      {"Zm9v\nQQ", 5},
  };
  for (const auto& c : cases) {
    auto got = decodeBase64(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().text, "illegal base64 data at input byte " + std::to_string(c.offset))
        << c.text;
  }
}

}  // namespace
}  // namespace ostrel
