// The script job runner: a fresh job directory, the script under PowerShell or cmd with a
// deadline, live output, artifacts, and the completion report.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "jobs/job_context.h"
#include "protocol/records.h"

namespace ostrel {

inline constexpr int kDefaultJobTimeoutSeconds = 300;

// How long the runner keeps reading after the interpreter has ended while no output arrives (a
// process the script started may hold the pipes open for ever), and how long after the deadline
// it still posts output at all (a flood may be buffered).
inline constexpr std::chrono::seconds kOutputDrainGrace{5};

// After the output was cut off while still flowing, how long what is left may still be read (and
// counted, not posted) before the pipes are closed.
inline constexpr std::chrono::seconds kCutOffReadBound{1};

inline constexpr std::string_view kInvalidJobIdText =
    "invalid job id: must name a directory inside the work directory";
inline constexpr std::string_view kNotElevatedText =
    "administrative privileges are required for this job; restart OstrelAgent as Administrator";
inline constexpr std::string_view kJobTimeoutText = "job timeout exceeded";
inline constexpr std::string_view kOutputCutOffText =
    "output capture stopped: the script's output stayed open after it ended (a process it "
    "started may still hold it)\n";

// The notice posted after the output was cut off: why, and how many lines were read and not
// posted. After the deadline: "output capture stopped after the deadline; lines dropped: N\n".
// Otherwise kOutputCutOffText, with "; lines dropped: N" before its line feed when N > 0.
[[nodiscard]] std::string outputCutOffNotice(bool deadlinePassed, std::uint64_t dropped);

// Runs one script job and sends its completion report; called by execute with the job lock held.
void executeScript(JobContext& ctx, const Job& job);

// Whether a job id names exactly one directory directly inside the work directory, the same for
// every API and for cmd.exe (paths::isPortableName), holds no "[" or "]" (PowerShell would read
// the script's path as a pattern), and is not the agent identifier file.
[[nodiscard]] bool isValidJobId(std::string_view id);

// The script's environment: `inherited` without entries named OSTREL_SESSION_ID or
// OSTREL_JOB_ID (any letter case), then those two.
[[nodiscard]] std::vector<std::string> scriptEnvironment(std::vector<std::string> inherited,
                                                         std::string_view sessionId,
                                                         std::string_view jobId);

}  // namespace ostrel
