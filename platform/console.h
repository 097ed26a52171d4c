// The console. Each message is written whole in one write, under one lock, so lines from
// different tasks never mix within a line.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::platform {

void writeStdout(std::string_view message);
void writeStderr(std::string_view message);

// Reads from standard input up to and including the first line feed, or to the end of input;
// a read error ends it too. When standard input is a terminal, the typed text is not echoed
// (the token is a secret). Returns what was read.
[[nodiscard]] std::string readSecretLine();

}  // namespace ostrel::platform
