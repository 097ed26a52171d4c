#include "jobs/job_reporter.h"

#include <utility>

#include "protocol/artifact.h"
#include "protocol/events.h"

namespace ostrel {

Result<void> SessionReporter::outputLine(std::string_view jobId, std::string_view stream,
                                         std::string_view chunk) {
  return postOutput(session_, jobId, stream, chunk);
}

Result<void> SessionReporter::faultNotice(std::string_view jobId, std::string_view chunk) {
  return postOutput(session_, jobId, "stderr", chunk);
}

Result<void> SessionReporter::inventory(std::string_view jobId, Json document) {
  return postEvent(session_, inventoryEvent(session_, jobId, std::move(document)));
}

Result<void> SessionReporter::artifact(std::string_view jobId, std::string_view name,
                                       std::string_view mediaType, std::string_view bytes) {
  return uploadArtifact(session_, jobId, name, mediaType, bytes);
}

Result<void> SessionReporter::artifactFile(std::string_view jobId, std::string_view name,
                                           std::string_view mediaType,
                                           platform::ReadableFile& file) {
  return uploadArtifactFile(session_, jobId, name, mediaType, file);
}

void SessionReporter::completion(std::string_view jobId, std::int32_t exitCode,
                                 const std::optional<Error>& error) {
  complete(session_, jobId, exitCode, error);
}

}  // namespace ostrel
