// Test program: prints each argument it received after its own name, one per line, as a JSON
// string, so blanks, tabs, quotes and backslashes are visible and non-ASCII text is UTF-8. The
// arguments come from platform::startProcess, which on Windows splits the raw command line by
// the standard rules, so a test can check the quoting of a command line by round trip.
#include <cstdio>
#include <string>

#include "platform/console.h"
#include "platform/host.h"

namespace {

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // One write of every line: the console writes bytes as given, with no line-end translation.
  std::string lines;
  for (const std::string& arg : ostrel::platform::startProcess(argc, argv)) {
    lines += jsonString(arg) + "\n";
  }
  ostrel::platform::writeStdout(lines);
  return 0;
}
