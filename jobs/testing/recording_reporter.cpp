#include "jobs/testing/recording_reporter.h"

#include <utility>

#include "platform/fs.h"

namespace ostrel::test {

void RecordingReporter::reset() {
  std::lock_guard lock(mu_);
  events_.clear();
  refuse_ = nullptr;
  hold_ = nullptr;
}

std::vector<SentEvent> RecordingReporter::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

bool RecordingReporter::waitFor(const std::function<bool(const std::vector<SentEvent>&)>& pred,
                                std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return pred(events_); });
}

void RecordingReporter::setRefusal(
    std::function<std::optional<std::string>(const SentEvent&)> refuse) {
  std::lock_guard lock(mu_);
  refuse_ = std::move(refuse);
}

void RecordingReporter::setHold(std::function<void(const SentEvent&)> hold) {
  std::lock_guard lock(mu_);
  hold_ = std::move(hold);
}

std::optional<std::string> RecordingReporter::record(SentEvent event) {
  std::function<void(const SentEvent&)> hold;
  {
    std::lock_guard lock(mu_);
    hold = hold_;
  }
  if (hold) hold(event);
  std::lock_guard lock(mu_);
  std::optional<std::string> refused;
  if (refuse_) refused = refuse_(event);
  events_.push_back(std::move(event));
  changed_.notify_all();
  return refused;
}

Result<void> RecordingReporter::recordResult(SentEvent event) {
  if (auto refused = record(std::move(event))) return fail(*refused);
  return {};
}

void RecordingReporter::outputLine(const JobRun& job, std::string_view stream,
                                   std::string_view chunk) {
  SentEvent event;
  event.type = "output";
  event.jobId = job.id;
  event.stream = stream;
  event.chunk = chunk;
  (void)record(std::move(event));
}

void RecordingReporter::faultNotice(const JobRun& job, std::string_view chunk) {
  SentEvent event;
  event.type = "output";
  event.jobId = job.id;
  event.stream = "stderr";
  event.chunk = chunk;
  event.notice = true;
  (void)record(std::move(event));
}

Result<void> RecordingReporter::inventory(const JobRun& job, Json document) {
  SentEvent event;
  event.type = "inventory";
  event.jobId = job.id;
  event.inventory = std::move(document);
  return recordResult(std::move(event));
}

Result<void> RecordingReporter::artifact(const JobRun& job, std::string_view name,
                                         std::string_view mediaType, std::string_view bytes) {
  SentEvent event;
  event.type = "artifact";
  event.jobId = job.id;
  event.name = name;
  event.mediaType = mediaType;
  event.content = bytes;
  return recordResult(std::move(event));
}

Result<void> RecordingReporter::artifactFile(const JobRun& job, std::string_view name,
                                             std::string_view mediaType,
                                             platform::ReadableFile& file) {
  std::string bytes;
  auto read = file.readBlocks(65536, [&](std::string_view block) {
    bytes.append(block);
    return true;
  });
  if (!read) return fail(read.error());
  return artifact(job, name, mediaType, bytes);
}

void RecordingReporter::completion(const JobRun& job, std::int32_t exitCode,
                                   const std::optional<Error>& error) {
  SentEvent event;
  event.type = "completed";
  event.jobId = job.id;
  event.exitCode = exitCode;
  event.error = error ? error->text : "";
  (void)record(std::move(event));
}

}  // namespace ostrel::test
