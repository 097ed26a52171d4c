#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <string>

#include "base/text.h"

namespace ostrel::platform {
namespace {

std::string hex(const Sha256Digest& digest) {
  return text::hexLower(std::string_view(reinterpret_cast<const char*>(digest.data()), 32));
}

TEST(Sha256, FipsVectors) {
  struct Case {
    std::string input;
    std::string digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex(sha256(c.input)), c.digest) << c.input.substr(0, 60);
  }
}

TEST(RandomBytes, FillsWithFreshBytes) {
  std::uint8_t a[32] = {};
  std::uint8_t b[32] = {};
  ASSERT_TRUE(randomBytes(a, sizeof a));
  ASSERT_TRUE(randomBytes(b, sizeof b));
  // Two draws of 256 bits agree, or stay all zero, only if the source is broken.
  EXPECT_NE(std::string(reinterpret_cast<char*>(a), 32),
            std::string(reinterpret_cast<char*>(b), 32));
  EXPECT_NE(std::string(reinterpret_cast<char*>(a), 32), std::string(32, '\0'));
  EXPECT_TRUE(randomBytes(a, 0));
}

}  // namespace
}  // namespace ostrel::platform
