#include "jobs/job_reporter.h"

#include <utility>

#include "platform/console.h"
#include "protocol/artifact.h"
#include "protocol/events.h"

namespace ostrel {
namespace {

Result<void> plain(ExchangeResult<void> sent) {
  if (!sent) return fail(Error(std::move(sent.error())));
  return {};
}

}  // namespace

std::string undeliveredOutputNotice(std::uint64_t dropped) {
  return "undelivered output reached 8 MiB; lines dropped: " + std::to_string(dropped) + "\n";
}

SessionReporter::SessionReporter(Session& session, Clock& clock, DeliveryLimits limits,
                                 StartTask startTask)
    : session_(session),
      outbox_(
          clock, [&session](std::string_view document) { return postEventText(session, document); },
          limits, std::move(startTask)),
      cutoff_(session.cutoff, GiveUp{&outbox_}) {}

void SessionReporter::flush(std::string_view jobId) {
  if (std::uint64_t dropped = outbox_.takeDropped(jobId); dropped > 0) {
    outbox_.push(jobId,
                 outputEventText(session_.enrollment.SessionID, jobId, "stderr",
                                 undeliveredOutputNotice(dropped)),
                 false);
  }
  outbox_.flush(jobId);
}

Result<void> SessionReporter::outputLine(std::string_view jobId, std::string_view stream,
                                         std::string_view chunk) {
  outbox_.push(jobId, outputEventText(session_.enrollment.SessionID, jobId, stream, chunk), true);
  return {};
}

Result<void> SessionReporter::faultNotice(std::string_view jobId, std::string_view chunk) {
  outbox_.push(jobId, outputEventText(session_.enrollment.SessionID, jobId, "stderr", chunk),
               false);
  return {};
}

Result<void> SessionReporter::inventory(std::string_view jobId, Json document) {
  flush(jobId);
  const std::string text = writeCanonical(inventoryEvent(session_, jobId, std::move(document)));
  return plain(outbox_.sendNow(jobId, [&] { return postEventText(session_, text); }));
}

Result<void> SessionReporter::artifact(std::string_view jobId, std::string_view name,
                                       std::string_view mediaType, std::string_view bytes) {
  flush(jobId);
  const std::string document =
      artifactDocument(session_.enrollment.SessionID, jobId, name, mediaType, bytes);
  return plain(outbox_.sendNow(jobId, [&] { return postArtifactDocument(session_, document); }));
}

Result<void> SessionReporter::artifactFile(std::string_view jobId, std::string_view name,
                                           std::string_view mediaType,
                                           platform::ReadableFile& file) {
  flush(jobId);
  Result<std::string> document =
      artifactFileDocument(session_.enrollment.SessionID, jobId, name, mediaType, file);
  if (!document) return fail(document.error());
  return plain(outbox_.sendNow(jobId, [&] { return postArtifactDocument(session_, *document); }));
}

void SessionReporter::completion(std::string_view jobId, std::int32_t exitCode,
                                 const std::optional<Error>& error) {
  flush(jobId);
  const std::string text =
      writeCanonical(completedEvent(session_, jobId, exitCode, error ? error->text : ""));
  ExchangeResult<void> sent = outbox_.sendNow(jobId, [&] { return postEventText(session_, text); });
  outbox_.forget(jobId);
  if (!sent) platform::writeStdout(completionFailureText(sent.error()));
}

}  // namespace ostrel
