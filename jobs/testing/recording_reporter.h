// A JobReporter that records every report in order instead of sending it, for job tests. A test
// may make reports fail (those that can: inventory, artifacts), or hold them up (a slow server)
// before they are recorded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "protocol/job_reporter.h"

namespace ostrel::test {

struct SentEvent {
  std::string type;  // "output", "inventory", "completed", or "artifact"
  std::string jobId;
  std::string stream;         // output: "stdout" or "stderr" (notices are "stderr" output)
  std::string chunk;          // output
  bool notice = false;        // output: a notice of the agent's own
  std::int32_t exitCode = 0;  // completed
  std::string error;          // completed
  std::string name;           // artifact
  std::string mediaType;      // artifact
  std::string content;        // artifact
  Json inventory;             // inventory
};

class RecordingReporter final : public JobReporter {
 public:
  void outputLine(const JobRun& job, std::string_view stream, std::string_view chunk) override;
  void faultNotice(const JobRun& job, std::string_view chunk) override;
  Result<void> inventory(const JobRun& job, Json document) override;
  Result<void> artifact(const JobRun& job, std::string_view name, std::string_view mediaType,
                        std::string_view bytes) override;
  Result<void> artifactFile(const JobRun& job, std::string_view name, std::string_view mediaType,
                            platform::ReadableFile& file) override;
  void completion(const JobRun& job, std::int32_t exitCode,
                  const std::optional<Error>& error) override;

  void reset();
  [[nodiscard]] std::vector<SentEvent> events() const;
  // Waits until `pred` holds for the events so far; false when `timeout` passed first.
  [[nodiscard]] bool waitFor(const std::function<bool(const std::vector<SentEvent>&)>& pred,
                             std::chrono::milliseconds timeout) const;

  // Returns an error text for reports that should fail (after they were recorded); output and
  // notices cannot fail, and a refusal of one is only recorded.
  void setRefusal(std::function<std::optional<std::string>(const SentEvent&)> refuse);
  // Called with each report before it is recorded, outside the reporter's lock: may block.
  void setHold(std::function<void(const SentEvent&)> hold);

 private:
  // Records one report; the error text when it is refused.
  std::optional<std::string> record(SentEvent event);
  Result<void> recordResult(SentEvent event);

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<SentEvent> events_;
  std::function<std::optional<std::string>(const SentEvent&)> refuse_;
  std::function<void(const SentEvent&)> hold_;
};

}  // namespace ostrel::test
