// The real JobReporter: a job's reports as events and artifact uploads over the session.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/task.h"
#include "platform/fs.h"
#include "protocol/job_reporter.h"
#include "protocol/outbox.h"
#include "protocol/session.h"

namespace ostrel {

// Output, notice, inventory and completed events and artifact uploads over the session, through
// an Outbox. Output lines and notices are queued; the other reports first wait for the job's
// queue, and are then sent on the caller's task. Every report is sent again after a failure the
// server did not decide, within the Outbox's bounds and until the session's cutoff. A job whose
// output lines were dropped for want of room gets the notice undeliveredOutputNotice before its
// next waiting report. When the completion cannot be delivered, completionFailureText is
// printed.
class SessionReporter final : public JobReporter {
 public:
  explicit SessionReporter(Session& session, Clock& clock = systemClock(),
                           DeliveryLimits limits = {}, StartTask startTask = startThread);

  void outputLine(const JobRun& job, std::string_view stream, std::string_view chunk) override;
  void faultNotice(const JobRun& job, std::string_view chunk) override;
  Result<void> inventory(const JobRun& job, Json document) override;
  Result<void> artifact(const JobRun& job, std::string_view name, std::string_view mediaType,
                        std::string_view bytes) override;
  Result<void> artifactFile(const JobRun& job, std::string_view name, std::string_view mediaType,
                            platform::ReadableFile& file) override;
  void completion(const JobRun& job, std::int32_t exitCode,
                  const std::optional<Error>& error) override;
  void completionLater(const JobRun& job, std::int32_t exitCode,
                       const std::optional<Error>& error) override;
  void outputCutOff(const JobRun& job) override;
  void deadlinePassed(const JobRun& job) override;

  // The agent stops: no more waiting between tries; queued lines and notices are tried once each
  // until `linesUntil`, completions (queued ones first) until the session's cutoff (Outbox::stop).
  void stopping(Clock::time_point linesUntil);
  // Waits until every queued report was sent or given up, or until `until`; true when so.
  [[nodiscard]] bool drain(Clock::time_point until);

 private:
  // Queues the dropped-lines notice when lines were dropped, then waits for the job's queue.
  void flush(const JobRun& job);

  struct GiveUp {
    Outbox* outbox;
    void operator()() const { outbox->giveUp(); }  // only signals
  };

  // The completed event's text.
  std::string completedText(const JobRun& job, std::int32_t exitCode,
                            const std::optional<Error>& error);

  Session& session_;
  Clock& clock_;
  std::atomic<bool> stopping_{false};
  Outbox outbox_;
  // At the session's cutoff (the stop's deadline) delivery ends: nothing is tried again, what is
  // queued is dropped, and a report made later gets no real try.
  std::stop_callback<GiveUp> cutoff_;
};

// The notice of output lines that were dropped because too much waited for the server:
// "undelivered output reached 8 MiB; lines dropped: N\n" (the limit is kMaxUnsentOutputBytes).
[[nodiscard]] std::string undeliveredOutputNotice(std::uint64_t dropped);

}  // namespace ostrel
