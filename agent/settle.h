// Settling the command line: combines the loaded configuration with the options, the
// OSTREL_ENROLLMENT_TOKEN variable and, as a last resort, the console prompt.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "agent/config.h"
#include "agent/options.h"
#include "base/error.h"

namespace ostrel {

// The token's precedence, weakest first: the file, -enrollment-token (trimmed; a given,
// non-empty value replaces the file's even when it trims to nothing), the environment variable
// (trimmed; used only when not blank). `prompt` is asked only when all of them leave the token
// empty. A given, non-empty -mode replaces the mode, trimmed, so a blank one leaves it empty.
// Fails with "enrollment token is required" when the token is still empty.
[[nodiscard]] Result<Config> settleConfig(Config cfg, const Options& options,
                                          const std::optional<std::string>& environmentToken,
                                          const std::function<std::string()>& prompt);

}  // namespace ostrel
