/*
 * Compares payloadText and payloadSha256 with literal expected texts and digests, not with output
 * from any JSON writer, so each escaping rule is fixed byte for byte.
 */
#include "devserver/payload.h"

#include <gtest/gtest.h>

namespace ostrel::devserver {
namespace {

TEST(PayloadText, InventoryProfileIsEscapedCharacterByCharacter) {
  struct Case {
    std::string profile;
    std::string text;
  } cases[] = {
      {"windows_boot_readonly", R"({"profile_id":"windows_boot_readonly"})"},
      {"", R"({"profile_id":""})"},
      {"a<b>&c", R"({"profile_id":"a\u003cb\u003e\u0026c"})"},
      {"q\"b\\", R"({"profile_id":"q\"b\\"})"},
      {"\b\f\n\r\t", R"({"profile_id":"\b\f\n\r\t"})"},
      {std::string("\x01\x1f", 2), R"({"profile_id":"\u0001\u001f"})"},
      {std::string(1, '\0'), R"({"profile_id":"\u0000"})"},
      {"\x7f", "{\"profile_id\":\"\x7f\"}"},
      {"\xc3\xa9\xf0\x9f\x98\x80", "{\"profile_id\":\"\xc3\xa9\xf0\x9f\x98\x80\"}"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"({"profile_id":"\u2028\u2029"})"},
      // Each byte that does not begin a valid sequence is one replacement: a lone continuation,
      // a cut sequence (two bytes), an overlong form, a surrogate.
      {"\x81\xff", R"({"profile_id":"\ufffd\ufffd"})"},
      {"\xe2\x80", R"({"profile_id":"\ufffd\ufffd"})"},
      {"\xc0\xaf", R"({"profile_id":"\ufffd\ufffd"})"},
      {"\xed\xa0\x80", R"({"profile_id":"\ufffd\ufffd\ufffd"})"},
  };
  // The script argument "ignored" shows that the inventory form never uses the script.
  for (const auto& c : cases) {
    EXPECT_EQ(payloadText("builtin_inventory", "ignored", c.profile), c.text) << c.profile;
  }
  // The wrapper {"profile_id":""} is 17 bytes long, and "windows_boot_readonly" adds 21, which
  // gives 38.
  EXPECT_EQ(payloadText("builtin_inventory", "", "windows_boot_readonly").size(), 38u);
  EXPECT_EQ(payloadText("builtin_inventory", "", "").size(), 17u);
}

TEST(PayloadText, EveryOtherKindHashesTheScriptBytes) {
  // Kinds that differ from the inventory kind only in case or by a trailing blank still count as
  // other kinds. The script holds '<', '>' and CR, which the JSON form would escape, so getting it
  // back unchanged shows that no escaping was applied.
  for (std::string kind : {"script", "", "Builtin_Inventory", "builtin_inventory "}) {
    EXPECT_EQ(payloadText(kind, "echo <hi>\r\n", "p"), "echo <hi>\r\n") << kind;
  }
}

TEST(PayloadSha256, KnownDigests) {
  // These are the standard SHA-256 test vectors for empty input and "abc".
  EXPECT_EQ(payloadSha256("script", "", ""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(payloadSha256("script", "abc", ""),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The inventory kind hashes the JSON text, not the script "abc".
  EXPECT_EQ(payloadSha256("builtin_inventory", "abc", ""), sha256Hex(R"({"profile_id":""})"));
}

}  // namespace
}  // namespace ostrel::devserver
