// Running other programs: PowerShell probes that answer with one line of JSON, and any program
// whose combined output is wanted as text. Neither ever fails towards its caller.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace ostrel {

// Runs one probe in a fresh powershell.exe inside the JSON wrapper. Returns the parsed JSON, or
// the fallback result {ok, text[, error]}, or {ok:false, error:"command timeout"}.
[[nodiscard]] Json powershellJSON(std::chrono::seconds timeout, std::string_view probe);

// The full script text given to PowerShell for a probe (exposed for tests).
[[nodiscard]] std::string probeScript(std::string_view probe);

// Runs a program; returns its trimmed combined output with "\nERROR: ..." lines appended for a
// run error and for a time-out, capped.
[[nodiscard]] std::string commandOutput(std::chrono::seconds timeout, std::string_view program,
                                        const std::vector<std::string>& arguments);

}  // namespace ostrel
