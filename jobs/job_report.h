// One job's handle on its reports, and how a job ended.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "jobs/exit_codes.h"
#include "platform/fs.h"
#include "protocol/job_reporter.h"

namespace ostrel {

// How a job ended: the exit code and error text of its completion report (no error: success,
// or an interpreter's status said by its code alone).
struct JobEnd {
  std::int32_t exitCode = 0;
  std::optional<Error> error;
};

// A job the agent could not run, or stopped.
[[nodiscard]] inline JobEnd localFailure(std::string text) {
  return {kExitLocalFailure, Error{std::move(text)}};
}
[[nodiscard]] inline JobEnd agentStopped() { return localFailure(std::string(kAgentStoppedText)); }

// Every report of one job run but its completion, which only execute (jobs/admission.h) sends,
// once, from how the job ended. Output and notices cannot fail. A view: the reporter and the job
// id outlive it. Safe for use by the job's tasks at once, as the reporter is.
class JobReport {
 public:
  JobReport(JobReporter& reporter, JobRun run) : reporter_(reporter), run_(run) {}

  [[nodiscard]] const JobRun& run() const { return run_; }

  // One line of the script's output on "stdout" or "stderr", ending with its line feed.
  void output(std::string_view stream, std::string_view chunk) {
    reporter_.outputLine(run_, stream, chunk);
  }
  // A notice of the agent's own on "stderr", ending with its line feed.
  void notice(std::string_view chunk) { reporter_.faultNotice(run_, chunk); }

  [[nodiscard]] Result<void> inventory(Json document) {
    return reporter_.inventory(run_, std::move(document));
  }
  [[nodiscard]] Result<void> artifact(std::string_view name, std::string_view mediaType,
                                      std::string_view bytes) {
    return reporter_.artifact(run_, name, mediaType, bytes);
  }
  [[nodiscard]] Result<void> artifactFile(std::string_view name, std::string_view mediaType,
                                          platform::ReadableFile& file) {
    return reporter_.artifactFile(run_, name, mediaType, file);
  }

  // See JobReporter::outputCutOff and JobReporter::deadlinePassed.
  void outputCutOff() { reporter_.outputCutOff(run_); }
  void deadlinePassed() { reporter_.deadlinePassed(run_); }

 private:
  JobReporter& reporter_;
  JobRun run_;
};

}  // namespace ostrel
