// `ostrel-agent -check`: says what stands between the agent and a working start, one line per
// check, without enrolling, running a job or writing anything (the work directory is only looked
// at, never made). Each line is "<level>: <topic>: <what was found>" with the level "ok",
// "warning" or "failure"; the last line is "check: the agent could start" (exit status 0) or
// "check: the agent could not start" (exit status 1, when any check failed). The topics, in
// order: configuration, server_url, enrollment_token, reconnect_seconds, heartbeat_seconds,
// work_dir, mode, proxy, name, tcp, tls, http, clock, work directory, powershell, elevated.
// Every network step has its own bound and all of them share one of kCheckBound.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/options.h"

namespace ostrel {

inline constexpr std::chrono::seconds kCheckBound{55};
// A server clock further off than this is a warning: sessions and their expiry are the server's.
inline constexpr std::chrono::minutes kClockSkewLimit{5};

enum class CheckLevel { Ok, Warning, Failure };

struct CheckLine {
  CheckLevel level = CheckLevel::Ok;
  std::string topic;
  std::string text;
};

// "ok: topic: text\n" (control characters of server texts shown as "?").
[[nodiscard]] std::string checkLineText(const CheckLine& line);

// Runs every check, handing each line to `print` as soon as it is known. Returns the exit
// status: 1 when a check failed, else 0. Main task only (it asks PowerShell and the network).
int runCheck(const Options& options, const std::function<void(const std::string&)>& print);

// The pure parts, for tests.

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") as seconds since 1970; nullopt for anything
// else.
[[nodiscard]] std::optional<std::int64_t> parseHttpDate(std::string_view text);

// The clock line from the server's Date header and the local time, both in seconds since 1970.
[[nodiscard]] CheckLine clockLine(std::string_view serverDate, std::int64_t localSeconds);

// "12.3 GiB", "512 MiB", "100 KiB", "12 bytes".
[[nodiscard]] std::string sizeText(std::uint64_t bytes);

}  // namespace ostrel
