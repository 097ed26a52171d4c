#include "devserver/codec.h"

#include <gtest/gtest.h>

#include "base/base64.h"

namespace ostrel::devserver {
namespace {

TEST(Base64, StrictDecodingAndRoundTrip) {
  struct Case {
    std::string text;
    bool ok;
    std::string bytes;
  } cases[] = {
      {"", true, ""},      {"aGk=", true, "hi"},  {"aGkh", true, "hi!"}, {"aA==", true, "h"},
      {"aGk", false, ""},  {"aG=k", false, ""},   {"a===", false, ""},   {"aGk=aGk=", false, ""},
      {"aG-_", false, ""}, {"aGk=\n", false, ""},
  };
  for (const auto& c : cases) {
    auto got = decodeStrictBase64(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    if (c.ok && got) {
      EXPECT_EQ(*got, c.bytes) << c.text;
    }
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (std::size_t n = 0; n <= 4; ++n) {
    auto bytes = all.substr(0, all.size() - n);
    EXPECT_EQ(decodeStrictBase64(encodeBase64(bytes)), bytes) << n;
  }
}

}  // namespace
}  // namespace ostrel::devserver
