// The script job runner: a fresh job directory, the script under PowerShell or cmd with a
// deadline, live output, artifacts, and the completion report.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "jobs/exit_codes.h"
#include "jobs/job_context.h"
#include "jobs/job_directory.h"
#include "jobs/job_report.h"
#include "platform/fs.h"
#include "protocol/records.h"

namespace ostrel {

inline constexpr int kDefaultJobTimeoutSeconds = 300;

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

// One script job, run by execute with the job lock held. It lives until the job's completion
// report was sent: its job directory is removed (where asked) only after that report.
class ScriptJob {
 public:
  explicit ScriptJob(JobContext& ctx) : ctx_(ctx), byPath_(ctx.workDir) {}

  // Runs the job's steps, in order, each of which may end the job: admission (a stop already
  // requested, elevation, the job id), the job directory (removed and re-created, the attached
  // files, the script), the interpreter under the supervisor (its deadline, the agent's stop, its
  // output), the artifacts; returns how it ended, for its completion report. The interpreter and
  // what it started are ended at the deadline (-2, kJobTimeoutText) or at a stop of the agent
  // (-1, kAgentStoppedText). Called once.
  [[nodiscard]] JobEnd executeScript(const Job& job, JobReport& report);

 private:
  JobContext& ctx_;
  // The work directory by its path, when the agent holds none open (tests, benchmarks).
  const platform::HeldDirectory byPath_;
  std::optional<JobDirectory> dir_;  // made through the held work directory or byPath_
};

// Whether a job id names exactly one directory directly inside the work directory, the same for
// every API and for cmd.exe (paths::isPortableName), holds no "[" or "]" (PowerShell would read
// the script's path as a pattern), and names none of the agent's own files there (agent-id.txt,
// agent.log, agent.log.1), in any letter case.
[[nodiscard]] bool isValidJobId(std::string_view id);

// The script's environment: `inherited` without entries named OSTREL_SESSION_ID or
// OSTREL_JOB_ID (any letter case), then those two.
[[nodiscard]] std::vector<std::string> scriptEnvironment(std::vector<std::string> inherited,
                                                         std::string_view sessionId,
                                                         std::string_view jobId);

}  // namespace ostrel
