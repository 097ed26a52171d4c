// Windows command-line composition, and its inverse, the splitting CommandLineToArgvW does. Pure,
// so both are built and tested on every platform.
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace ostrel::platform {

namespace {

// Appends `arg` enclosed in quotation marks, escaped so CommandLineToArgvW gives it back.
void appendQuoted(std::string& out, std::string_view arg) {
  out.push_back('"');
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Each backslash before a quotation mark is doubled, and one more escapes the mark itself.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // Backslashes before the closing quotation mark are doubled so they don't escape it.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
}

}  // namespace

std::string quoteWindowsArgument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out;
  out.reserve(arg.size() + 2);
  appendQuoted(out, arg);
  return out;
}

std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& args,
                               bool wrapLastArgumentForCmd) {
  // The program name is split by different rules (no backslash escapes, the name runs to the
  // next quotation mark), so it is only enclosed, never escaped.
  std::string line;
  if (program.empty() || program.find_first_of(" \t") != std::string_view::npos) {
    line.push_back('"');
    line.append(program);
    line.push_back('"');
  } else {
    line.append(program);
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    line.push_back(' ');
    if (wrapLastArgumentForCmd && i + 1 == args.size()) {
      // Always quoted inside the outer pair: once cmd has removed that pair, a path holding
      // "&", "|", "(" or "^" is still one quoted path, never a second command.
      line.push_back('"');
      appendQuoted(line, args[i]);
      line.push_back('"');
    } else {
      line.append(quoteWindowsArgument(args[i]));
    }
  }
  return line;
}

std::vector<std::string> splitWindowsCommandLine(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  const std::size_t n = line.size();
  auto blank = [&](std::size_t at) { return at < n && (line[at] == ' ' || line[at] == '\t'); };
  // The program name: no escapes.
  std::string program;
  if (i < n && line[i] == '"') {
    ++i;
    while (i < n && line[i] != '"') program.push_back(line[i++]);
    if (i < n) ++i;
  } else {
    while (i < n && !blank(i)) program.push_back(line[i++]);
  }
  args.push_back(std::move(program));
  for (;;) {
    while (blank(i)) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n && (quoted || !blank(i))) {
      const char c = line[i];
      if (c == '\\') {
        std::size_t count = 0;
        while (i < n && line[i] == '\\') {
          ++count;
          ++i;
        }
        if (i < n && line[i] == '"') {
          arg.append(count / 2, '\\');
          if (count % 2 == 1) {
            arg.push_back('"');
            ++i;
          }
        } else {
          arg.append(count, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          arg.push_back('"');
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg.push_back(c);
      ++i;
    }
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace ostrel::platform
