// base64 (RFC 4648): the standard alphabet with "=" padding, and the URL-safe alphabet without
// padding.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel {

// Standard alphabet with padding. Carriage returns and line feeds anywhere are skipped; bits left
// over in the last character need not be zero; an empty text decodes to nothing. Any other fault
// fails with "illegal base64 data at input byte N", N the offset of the offending character: a
// byte outside the alphabet, a misplaced "=", or the first byte after the padding. A text that
// ends inside a group of four without padding ("QQ") names the offset where that group began;
// one whose padding is cut short ("QQ=") names the length of the text.
[[nodiscard]] Result<std::string> decodeBase64(std::string_view text);

[[nodiscard]] std::string encodeBase64(std::string_view bytes);
// Appends the encoding of `bytes` to `out`. To encode a long input block by block, give every
// block but the last a size that is a multiple of 3.
void appendBase64(std::string& out, std::string_view bytes);
[[nodiscard]] constexpr std::size_t base64Length(std::size_t n) { return (n + 2) / 3 * 4; }

// URL- and file-name-safe alphabet ("-" and "_"), no padding.
[[nodiscard]] std::string encodeBase64UrlRaw(std::string_view bytes);

}  // namespace ostrel
