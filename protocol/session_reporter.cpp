#include "protocol/session_reporter.h"

#include <utility>

#include "base/units.h"
#include "platform/console.h"
#include "protocol/artifact.h"
#include "protocol/events.h"

namespace ostrel {

std::string undeliveredOutputNotice(std::uint64_t dropped) {
  static_assert(kMaxUnsentOutputBytes % kMiB == 0, "the notice names the limit in whole MiB");
  return "undelivered output reached " + std::to_string(kMaxUnsentOutputBytes / kMiB) +
         " MiB; lines dropped: " + std::to_string(dropped) + "\n";
}

SessionReporter::SessionReporter(Session& session, Clock& clock, DeliveryLimits limits,
                                 StartTask startTask)
    : session_(session),
      clock_(clock),
      outbox_(
          clock, [&session](std::string_view document) { return postEventText(session, document); },
          limits, std::move(startTask),
          [](const Error& error) { platform::writeStdout(completionFailureText(error)); }),
      cutoff_(session.cutoff, GiveUp{&outbox_}) {}

void SessionReporter::flush(const JobRun& job) {
  outbox_.flush(job);
  const std::uint64_t dropped = outbox_.takeDropped(job);
  if (dropped == 0) return;
  std::string notice = outputEventText(session_.enrollment.SessionID, job.id, "stderr",
                                       undeliveredOutputNotice(dropped));
  if (!outbox_.pastBound(job)) {
    outbox_.push(job, std::move(notice), Queued::Notice);
    outbox_.flush(job);
  } else if (!stopping_) {
    // Past the bound the notice, like the completion after it, gets its one try.
    (void)outbox_.sendNow(
        job, [&] { return postEventText(session_, notice); }, true);
  }
}

void SessionReporter::outputLine(const JobRun& job, std::string_view stream,
                                 std::string_view chunk) {
  outbox_.push(job, outputEventText(session_.enrollment.SessionID, job.id, stream, chunk),
               Queued::Line);
}

void SessionReporter::faultNotice(const JobRun& job, std::string_view chunk) {
  outbox_.push(job, outputEventText(session_.enrollment.SessionID, job.id, "stderr", chunk),
               Queued::Notice);
}

Result<void> SessionReporter::inventory(const JobRun& job, Json document) {
  flush(job);
  const std::string text = writeCanonical(inventoryEvent(session_, job.id, std::move(document)));
  return outbox_.sendNow(
      job, [&] { return postEventText(session_, text); }, false);
}

Result<void> SessionReporter::artifact(const JobRun& job, std::string_view name,
                                       std::string_view mediaType, std::string_view bytes) {
  flush(job);
  const std::string document =
      artifactDocument(session_.enrollment.SessionID, job.id, name, mediaType, bytes);
  return outbox_.sendNow(
      job, [&] { return postArtifactDocument(session_, document); }, false);
}

Result<void> SessionReporter::artifactFile(const JobRun& job, std::string_view name,
                                           std::string_view mediaType,
                                           platform::ReadableFile& file) {
  flush(job);
  // Past the bound the file is not even read.
  if (outbox_.pastBound(job)) {
    return outbox_.sendNow(
        job, [] { return Result<void>(); }, false);
  }
  Result<std::string> document =
      artifactFileDocument(session_.enrollment.SessionID, job.id, name, mediaType, file);
  if (!document) return fail(document.error());
  return outbox_.sendNow(
      job, [&] { return postArtifactDocument(session_, *document); }, false);
}

std::string SessionReporter::completedText(const JobRun& job, std::int32_t exitCode,
                                           const std::optional<Error>& error) {
  return writeCanonical(completedEvent(session_, job.id, exitCode, error ? error->text : ""));
}

void SessionReporter::completion(const JobRun& job, std::int32_t exitCode,
                                 const std::optional<Error>& error) {
  flush(job);
  const std::string text = completedText(job, exitCode, error);
  Result<void> sent = outbox_.sendNow(
      job, [&] { return postEventText(session_, text); }, true);
  outbox_.forget(job);
  if (!sent) platform::writeStdout(completionFailureText(sent.error()));
}

void SessionReporter::completionLater(const JobRun& job, std::int32_t exitCode,
                                      const std::optional<Error>& error) {
  outbox_.push(job, completedText(job, exitCode, error), Queued::Completion);
}

void SessionReporter::outputCutOff(const JobRun& job) { outbox_.cutOff(job); }

void SessionReporter::deadlinePassed(const JobRun& job) {
  outbox_.dropQueuedAfter(job, clock_.now() + kPastDeadlineDeliveryGrace);
}

void SessionReporter::stopping(Clock::time_point linesUntil) {
  stopping_ = true;
  outbox_.stop(linesUntil);
}

bool SessionReporter::drain(Clock::time_point until) { return outbox_.waitUntilEmpty(until); }

}  // namespace ostrel
