// What the argv_echo test program prints for one argument: the argument as a JSON string (quotes,
// backslashes and control characters escaped, other bytes as they are) and a newline. Shared by
// the program and the tests that read its output, so both always agree.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace ostrel::test {

inline std::string argvEchoLine(std::string_view arg) {
  std::string out = "\"";
  for (unsigned char c : arg) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"\n";
  return out;
}

}  // namespace ostrel::test
