// How a job tells the server what happened: its output lines, the agent's own notices about it,
// the inventory document, artifacts, and the completion report. Jobs report through this and
// nothing else, so the job code runs the same against the server and against a recording.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/task.h"
#include "jobs/job_run.h"
#include "jobs/outbox.h"
#include "platform/fs.h"
#include "protocol/session.h"

namespace ostrel {

// A job's reports reach the server in the order they are made, each stream's lines in the order
// they were written, the completion last. outputLine and faultNotice may return before their
// report is sent; every other call returns once its report and everything the job reported
// before it have been sent or given up. Implementations are safe for concurrent use: a job's two
// stream tasks and the job task report at the same time.
class JobReporter {
 public:
  virtual ~JobReporter() = default;

  // One line of the script's output on "stdout" or "stderr"; `chunk` ends with its line feed.
  virtual Result<void> outputLine(const JobRun& job, std::string_view stream,
                                  std::string_view chunk) = 0;

  // A notice of the agent's own about the job, on "stderr" (a stream fault, dropped output, an
  // artifact warning); `chunk` ends with its line feed.
  virtual Result<void> faultNotice(const JobRun& job, std::string_view chunk) = 0;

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

// The real reporter: output, notice, inventory and completed events and artifact uploads over
// the session, through an Outbox. Output lines and notices are queued and outputLine and
// faultNotice always succeed; the other reports first wait for the job's queue, and are then
// sent on the caller's task. Every report is sent again after a failure the server did not
// decide, within the Outbox's bounds and until the session's cutoff. A job whose output lines
// were dropped for want of room gets the notice undeliveredOutputNotice before its next waiting
// report. When the completion cannot be delivered, completionFailureText is printed.
class SessionReporter final : public JobReporter {
 public:
  explicit SessionReporter(Session& session, Clock& clock = systemClock(),
                           DeliveryLimits limits = {}, StartTask startTask = startThread);

  Result<void> outputLine(const JobRun& job, std::string_view stream,
                          std::string_view chunk) override;
  Result<void> faultNotice(const JobRun& job, std::string_view chunk) override;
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
// "undelivered output reached 8 MiB; lines dropped: N\n".
[[nodiscard]] std::string undeliveredOutputNotice(std::uint64_t dropped);

}  // namespace ostrel
