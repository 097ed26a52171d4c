// The agent's command-line options: single-dash options that each take one value.
//
//   -config <path>            "Path to JSON configuration" (default "agent.json")
//   -enrollment-token <text>  "One-time enrollment token"
//   -mode <text>              "Agent mode: portable-ostrel or installed-service"
//
//   -check                    says what stands between the agent and a working start, and ends
//                             (agent/check.h); takes no value ("-check=true" and "=false" work)
//
// The value is the next argument or follows "=" ("-mode=x"); two dashes work as well as one; the
// last occurrence wins. Parsing stops at the first argument that is not an option (a lone "-"
// is not one) or after an argument that is exactly "--"; the rest is ignored.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrel {

struct Options {
  std::string config = "agent.json";
  std::optional<std::string> enrollmentToken;  // set when the option was given
  std::optional<std::string> mode;             // set when the option was given
  bool check = false;                          // -check: diagnose, then end
};

// What ends the process instead of running: a help request (status 0) or a bad command line
// (status 2). `message` goes to standard error in one write.
struct OptionsExit {
  int status = 2;
  std::string message;
  // The configuration file named before the argument that ended the parse (else the default):
  // where a service that cannot start looks for its work directory.
  std::string config = Options().config;
};

// The usage text, ending with a line feed. (-check is described in the README, not here: the
// usage text names the three options of a normal run.)
[[nodiscard]] std::string usageText();

// Parses the arguments that follow the program name.
[[nodiscard]] Result<Options, OptionsExit> parseOptions(const std::vector<std::string>& args);

}  // namespace ostrel
