// Facts about the host and the process: host name, environment, temporary directory, clock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrel::platform {

// The host name the operating system reports (Windows: the physical DNS host name).
[[nodiscard]] Result<std::string> hostName();

// One environment variable; std::nullopt when unset (Windows: names ignore case).
[[nodiscard]] std::optional<std::string> getEnv(const char* name);
// The whole environment of the process as "NAME=value" entries, in the system's order. On
// Windows it may hold entries that begin with "=" (the current directory of each drive, such as
// "=C:=C:\work"); their name runs to the second "=".
[[nodiscard]] std::vector<std::string> environment();

// Sets (or, with std::nullopt, removes) a variable of the process's environment. Meant for
// start-up and tests: it must not race with other tasks reading the environment.
[[nodiscard]] Result<void> setEnv(std::string_view name, std::optional<std::string_view> value);

// The operating system's temporary directory for the process (TMPDIR or /tmp on POSIX,
// GetTempPathW without its trailing separator on Windows).
[[nodiscard]] std::string tempDirectory();

// Prepares the process at start-up and returns its arguments after the program name, as UTF-8
// (Windows: taken from the wide command line, so non-ASCII paths and tokens survive; POSIX: argv
// as given). On POSIX it also ignores SIGPIPE, so a closed console or connection surfaces as a
// failed write instead of ending the agent.
[[nodiscard]] std::vector<std::string> startProcess(int argc, char** argv);

// Environment names compare ignoring case on Windows and exactly on POSIX.
[[nodiscard]] bool environmentNamesEqual(std::string_view a, std::string_view b);

// The name part of an environment entry ("NAME=value"; the whole entry when it has no "=").
// Windows keeps per-drive entries such as "=C:=C:\x" whose name begins with "=", so the search
// for the separator starts after the first byte.
[[nodiscard]] inline std::string_view environmentEntryName(std::string_view entry) {
  return entry.substr(0, entry.find('=', entry.empty() ? 0 : 1));
}

// Whether the process runs with administrative rights, by its own token. Windows: the token is a
// member of Administrators (CheckTokenMembership, which under User Account Control counts only an
// elevated token), or where that cannot be asked, whether the token is elevated (TokenElevation).
// POSIX: the effective user is root. std::nullopt when the system cannot tell.
[[nodiscard]] std::optional<bool> tokenIsElevated();

}  // namespace ostrel::platform
