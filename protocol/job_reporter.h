// How a job tells the server what happened: its output lines, the agent's own notices about it,
// the inventory document, artifacts, and the completion report. Jobs report through this and
// nothing else (through their handle, jobs/job_report.h), so the job code runs the same against
// the server (SessionReporter, protocol/session_reporter.h) and against a recording.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "platform/fs.h"
#include "protocol/job_run.h"

namespace ostrel {

// A job's reports reach the server in the order they are made, each stream's lines in the order
// they were written, the completion last. outputLine and faultNotice may return before their
// report is sent and cannot fail (what cannot be delivered is counted and said in a notice);
// every other call returns once its report and everything the job reported before it have been
// sent or given up. Implementations are safe for concurrent use: a job's two stream tasks and
// the job task report at the same time.
class JobReporter {
 public:
  virtual ~JobReporter() = default;

  // One line of the script's output on "stdout" or "stderr"; `chunk` ends with its line feed.
  virtual void outputLine(const JobRun& job, std::string_view stream, std::string_view chunk) = 0;

  // A notice of the agent's own about the job, on "stderr" (a stream fault, dropped output, an
  // artifact warning); `chunk` ends with its line feed.
  virtual void faultNotice(const JobRun& job, std::string_view chunk) = 0;

  // The inventory document of an inventory job.
  virtual Result<void> inventory(const JobRun& job, Json document) = 0;

  // One artifact, from bytes in memory or from a file already open (read from where it is).
  virtual Result<void> artifact(const JobRun& job, std::string_view name,
                                std::string_view mediaType, std::string_view bytes) = 0;
  virtual Result<void> artifactFile(const JobRun& job, std::string_view name,
                                    std::string_view mediaType, platform::ReadableFile& file) = 0;

  // The job's completion report, its last report. A failure to send it is printed on the console
  // ("Could not report job completion: %v\n"), not returned.
  virtual void completion(const JobRun& job, std::int32_t exitCode,
                          const std::optional<Error>& error) = 0;

  // The completion of a job that never ran (turned away, or stopped while it waited): it may
  // return before the report is sent, so that the caller (the poll loop, the stop) never waits
  // for the server. By default the same as completion.
  virtual void completionLater(const JobRun& job, std::int32_t exitCode,
                               const std::optional<Error>& error) {
    completion(job, exitCode, error);
  }

  // The job's output was cut off: a line held up for want of room is dropped and counted, and
  // so is every later one that finds no room.
  virtual void outputCutOff(const JobRun& /*job*/) {}

  // The job ran past its deadline: what is still queued of its output is tried for
  // kPastDeadlineDeliveryGrace more, then dropped and counted, so that its completion follows
  // within seconds however much was queued.
  virtual void deadlinePassed(const JobRun& /*job*/) {}
};

inline constexpr std::chrono::seconds kPastDeadlineDeliveryGrace{2};

}  // namespace ostrel
