/*
 * Turns text that agents send into path pieces and console text. artifactRelativePath checks and
 * normalizes a slash-separated name, fileNameElement encodes one element, and printable escapes
 * control bytes. Both encoders use appendEscaped, which writes a one- or two-character prefix
 * followed by two upper-case hex digits.
 */
#include "devserver/storage_names.h"

#include <cstdint>
#include <vector>

namespace ostrel::devserver {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void appendEscaped(std::string& out, unsigned char c, char prefix1, char prefix2) {
  out += prefix1;
  // A prefix2 of 0 means there is no second prefix character; fileNameElement passes 0 to get the
  // bare "%".
  if (prefix2) out += prefix2;
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

}  // namespace

Result<std::string> artifactRelativePath(std::string_view name) {
  if (name.empty()) return fail("artifact name is empty");
  if (name.find('\0') != std::string_view::npos) return fail("artifact name holds a NUL byte");
  if (name.front() == '/' || name.front() == '\\') return fail("artifact name is absolute");
  // Any ':' as the second byte is refused, so "a:b" fails just as "C:evil" does.
  if (name.size() >= 2 && name[1] == ':') return fail("artifact name begins with a drive");
  std::string out;
  std::size_t start = 0;
  // The <= lets the loop see the element after a final '/', which is empty and skipped. After the
  // last element, start becomes size+1 and the loop ends.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view element = name.substr(start, end - start);
    start = end + 1;
    // For "./a//b/./c", only a, b and c remain.
    if (element.empty() || element == ".") continue;
    if (element == "..") return fail("artifact name holds a \"..\" element");
    if (element.size() > 255) return fail("artifact name has an element longer than 255 bytes");
    if (!out.empty()) out += '/';
    out.append(element);
  }
  // Names such as "./" or "//" consist only of dropped elements.
  if (out.empty()) return fail("artifact name names no file");
  return out;
}

std::string fileNameElement(std::string_view text) {
  // A lone "%" never comes from non-empty text, since every '%' written below is followed by two
  // hex digits.
  if (text.empty()) return "%";
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || (c == '.' && i > 0);
    if (keep) {
      out += static_cast<char>(c);
    } else {
      appendEscaped(out, c, '%', 0);
    }
  }
  return out;
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // Tab and bytes from 0x80 up pass through unchanged; ESC becomes \x1B.
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      appendEscaped(out, c, '\\', 'x');
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace ostrel::devserver
