// Running PowerShell probes that answer with one line of JSON. Never fails towards its caller.
// (Any other program whose combined output is wanted as text: platform::commandOutput.)
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/json.h"

namespace ostrel {

// Runs one probe in a fresh powershell.exe inside the JSON wrapper. Returns the parsed JSON, or
// the fallback result {ok, text[, error]}, or {ok:false, error:"command timeout"} (also when
// `stop` ended it).
[[nodiscard]] Json powershellJSON(std::chrono::seconds timeout, std::string_view probe,
                                  std::stop_token stop = {});

// The full script text given to PowerShell for a probe (exposed for tests).
[[nodiscard]] std::string probeScript(std::string_view probe);

}  // namespace ostrel
