// base64: encoding then decoding gives the bytes back, also when encoded block by block;
// decoding any text never crashes, and what it accepts holds as many characters (line breaks
// aside) as the decoded bytes need.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  std::string encoded = ostrel::encodeBase64(bytes);
  if (encoded.size() != ostrel::base64Length(size)) __builtin_trap();
  auto decoded = ostrel::decodeBase64(encoded);
  if (!decoded || *decoded != bytes) __builtin_trap();

  // Block-wise encoding matches the whole.
  std::string blocks;
  std::size_t cut = size / 3 / 2 * 3;
  ostrel::appendBase64(blocks, bytes.substr(0, cut));
  ostrel::appendBase64(blocks, bytes.substr(cut));
  if (blocks != encoded) __builtin_trap();

  auto any = ostrel::decodeBase64(bytes);
  if (any) {
    std::string stripped;
    for (char c : bytes) {
      if (c != '\r' && c != '\n') stripped.push_back(c);
    }
    if (ostrel::base64Length(any->size()) != stripped.size()) __builtin_trap();
  } else if (!any.error().text.starts_with("illegal base64 data at input byte ")) {
    __builtin_trap();
  }
  return 0;
}
