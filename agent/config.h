// The agent's configuration: one JSON file, three options, one environment variable and, as a
// last resort for the token, the console. Read once at start-up; never changed afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel {

// The built-in default server URL: the default of server_url and the address in the prompt.
inline constexpr std::string_view kDefaultServerUrl = "https://ostrel.nuvik.net";

struct Config {
  std::string ServerURL = std::string(kDefaultServerUrl);
  std::string EnrollmentToken;
  std::int32_t ReconnectSeconds = 5;
  std::int32_t HeartbeatSeconds = 20;
  std::string WorkDir;
  std::string Mode = "portable-ostrel";
};

// Reads and repairs the configuration file at `path`. A missing file keeps the defaults.
[[nodiscard]] Result<Config> loadConfig(std::string_view path);

// The work directory that the configuration file at `path` names, read on its own: for a service
// whose configuration or command line failed, to find where its log goes. The file's "work_dir"
// when the file is a JSON object whose "work_dir" is a text (whatever else is wrong with it),
// else defaultWorkDir().
[[nodiscard]] std::string configuredWorkDir(std::string_view path);

// The work directory when none is configured: "X:\OstrelWork" in a pre-installation or recovery
// environment (system drive X:), else "nuvik-ostrel" in the temporary directory.
[[nodiscard]] std::string defaultWorkDir();

// Asks for the enrollment token on the console and returns the trimmed answer (possibly empty).
[[nodiscard]] std::string promptEnrollmentToken();

}  // namespace ostrel
