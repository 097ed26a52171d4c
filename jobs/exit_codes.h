// The agent's own exit codes of a completed job. Any other code is the interpreter's status.
#pragma once

#include <cstdint>
#include <string_view>

namespace ostrel {

inline constexpr std::int32_t kExitLocalFailure = -1;    // the agent could not run the job
inline constexpr std::int32_t kExitTimedOut = -2;        // the deadline passed
inline constexpr std::int32_t kExitRefused = -3;         // risk level or elevation
inline constexpr std::int32_t kExitDigestMismatch = -4;  // payload SHA-256 mismatch

// The error of a job that the agent's stop ended or kept from running (with kExitLocalFailure).
inline constexpr std::string_view kAgentStoppedText = "the agent was stopped";

}  // namespace ostrel
