// How a job tells the server what happened: its output lines, the agent's own notices about it,
// the inventory document, artifacts, and the completion report. Jobs report through this and
// nothing else, so the job code runs the same against the server and against a recording.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "platform/fs.h"
#include "protocol/session.h"

namespace ostrel {

// Every call blocks until its report has been sent or has failed; a failed report is lost
// (nothing is retried). Implementations are safe for concurrent use: a job's two stream tasks
// and the job task report at the same time.
class JobReporter {
 public:
  virtual ~JobReporter() = default;

  // One line of the script's output on "stdout" or "stderr"; `chunk` ends with its line feed.
  virtual Result<void> outputLine(std::string_view jobId, std::string_view stream,
                                  std::string_view chunk) = 0;

  // A notice of the agent's own about the job, on "stderr" (a stream fault, dropped output, an
  // artifact warning); `chunk` ends with its line feed.
  virtual Result<void> faultNotice(std::string_view jobId, std::string_view chunk) = 0;

  // The inventory document of an inventory job.
  virtual Result<void> inventory(std::string_view jobId, Json document) = 0;

  // One artifact, from bytes in memory or from a file already open (read from where it is).
  virtual Result<void> artifact(std::string_view jobId, std::string_view name,
                                std::string_view mediaType, std::string_view bytes) = 0;
  virtual Result<void> artifactFile(std::string_view jobId, std::string_view name,
                                    std::string_view mediaType, platform::ReadableFile& file) = 0;

  // The job's completion report, its last report. A failure to send it is printed on the console
  // ("Could not report job completion: %v\n"), not returned.
  virtual void completion(std::string_view jobId, std::int32_t exitCode,
                          const std::optional<Error>& error) = 0;
};

// The real reporter: output, notice, inventory and completed events and artifact uploads over
// the session.
class SessionReporter final : public JobReporter {
 public:
  explicit SessionReporter(Session& session) : session_(session) {}

  Result<void> outputLine(std::string_view jobId, std::string_view stream,
                          std::string_view chunk) override;
  Result<void> faultNotice(std::string_view jobId, std::string_view chunk) override;
  Result<void> inventory(std::string_view jobId, Json document) override;
  Result<void> artifact(std::string_view jobId, std::string_view name, std::string_view mediaType,
                        std::string_view bytes) override;
  Result<void> artifactFile(std::string_view jobId, std::string_view name,
                            std::string_view mediaType, platform::ReadableFile& file) override;
  void completion(std::string_view jobId, std::int32_t exitCode,
                  const std::optional<Error>& error) override;

 private:
  Session& session_;
};

}  // namespace ostrel
