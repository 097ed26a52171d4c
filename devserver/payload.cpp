/*
 * Builds the bytes a job's payload digest covers and hashes them. payloadText returns the script
 * unchanged, or for the inventory kind a one-key JSON object whose value comes from
 * escapeJsonText. sha256Hex turns any bytes into lowercase hex. escapeJsonText walks the text one
 * UTF-8 sequence at a time, and utf8::sequenceLength decides whether the front byte starts a valid
 * sequence and how many bytes that sequence takes.
 */
#include "devserver/payload.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>

#include "base/utf8.h"

namespace ostrel::devserver {

std::string sha256Hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  // EVP_Digest sets size to the digest length, which is 32 for SHA-256, so the result is 64
  // characters.
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    // Each byte gives two digits, high nibble first, so 0x3c gives "3c".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::string escapeJsonText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 8);
  while (!text.empty()) {
    auto c = static_cast<unsigned char>(text.front());
    std::size_t n =
        utf8::sequenceLength(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    // A length of zero means the front byte starts no valid sequence. Only that one byte is
    // replaced and dropped, and the next byte is tried again as a lead byte. A cut sequence such
    // as E2 80 therefore gives two replacements.
    if (n == 0) {
      out += "\\ufffd";
      text.remove_prefix(1);
      continue;
    }
    if (n == 1) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
    } else if (text.substr(0, 3) == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (text.substr(0, 3) == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      // Any other valid sequence is copied as its n bytes.
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out;
}

std::string payloadText(std::string_view kind, std::string_view script,
                        std::string_view profileId) {
  // Only an exact match selects the JSON form, and then the script is ignored. For every other
  // kind, profileId is ignored.
  if (kind == kInventoryKind) {
    return "{\"profile_id\":\"" + escapeJsonText(profileId) + "\"}";
  }
  return std::string(script);
}

}  // namespace ostrel::devserver
