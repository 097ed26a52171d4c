// Fixed values that several documents share.
#pragma once

#include <cstdint>
#include <string_view>

namespace ostrel {

inline constexpr std::string_view kAgentVersion = "0.3.0";
inline constexpr std::int32_t kProtocolVersion = 3;
inline constexpr std::string_view kArchitecture = "386";
inline constexpr std::string_view kRuntimeOS = "windows";
inline constexpr std::string_view kUserAgent = "Nuvik-OstrelAgent/0.3.0";

// A service's log in the work directory, beside the job directories, and its one older file.
inline constexpr std::string_view kLogFileName = "agent.log";
inline constexpr std::string_view kOldLogFileName = "agent.log.1";

}  // namespace ostrel
