// Text helpers shared by every subsystem.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::text {

// Removes leading and trailing white space as Unicode defines it (ASCII space, \t \n \v \f \r,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
[[nodiscard]] std::string_view trimSpace(std::string_view s);

// Replaces each maximal run of bytes that are not valid UTF-8 by one U+FFFD (for captured output).
[[nodiscard]] std::string repairUtf8Runs(std::string_view s);
// Replaces each byte that is not part of valid UTF-8 by one U+FFFD.
[[nodiscard]] std::string repairUtf8Bytes(std::string_view s);

// The bytes a string holds on the heap, its terminator included: none while its text fits inside
// the string object itself.
[[nodiscard]] inline std::size_t heapBytes(const std::string& s) {
  return s.capacity() > std::string().capacity() ? s.capacity() + 1 : 0;
}

// Caps a text at 524,288 bytes; a longer one is cut there and "\n[truncated]" is appended.
inline constexpr std::size_t kTextCap = 524288;
[[nodiscard]] std::string capText(std::string s);

// A text from outside (a server's answer, an error that quotes one) as a console line shows it:
// at most kConsoleTextLimit bytes of it (cut at a character boundary), each control character
// (C0, DEL, C1) as "?", and, when it was longer, "… (N bytes)" with its whole length after the
// part shown. The console is no place for megabytes or for escape sequences a terminal obeys.
inline constexpr std::size_t kConsoleTextLimit = 4096;
[[nodiscard]] std::string consoleText(std::string_view s);

// "exit status N": decimal below 65536, else "0x" and lower-case hexadecimal.
[[nodiscard]] std::string exitStatusText(std::uint32_t status);

// ASCII-only letter-case helpers.
[[nodiscard]] bool equalFoldAscii(std::string_view a, std::string_view b);

// Equality ignoring letter case by simple case folding, for the scripts that names on Windows
// machines commonly use: ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic, plus the long s
// (U+017F, folds to "s"), the Kelvin sign (U+212A, "k") and the Angstrom sign (U+212B). Bytes
// that are not valid UTF-8 compare as themselves.
[[nodiscard]] bool equalFold(std::string_view a, std::string_view b);
[[nodiscard]] std::string toLowerAscii(std::string_view s);

// Lower-case hexadecimal of bytes, high nibble first.
[[nodiscard]] std::string hexLower(std::string_view bytes);

// The value of one hexadecimal digit (0-9, a-f, A-F), or -1 for any other byte.
[[nodiscard]] constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace ostrel::text
