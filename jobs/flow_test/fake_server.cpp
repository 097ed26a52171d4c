#include "jobs/flow_test/fake_server.h"

#include <condition_variable>
#include <utility>

#include "platform/fs.h"
#include "protocol/artifact.h"
#include "protocol/events.h"

namespace ostrel {
namespace test {

FakeServer& FakeServer::instance() {
  static FakeServer server;
  return server;
}

void FakeServer::reset() {
  std::lock_guard lock(mu_);
  events_.clear();
  refuse_ = nullptr;
}

std::vector<SentEvent> FakeServer::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

bool FakeServer::waitFor(const std::function<bool(const std::vector<SentEvent>&)>& pred,
                         std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return pred(events_); });
}

void FakeServer::setRefusal(std::function<std::optional<std::string>(const SentEvent&)> refuse) {
  std::lock_guard lock(mu_);
  refuse_ = std::move(refuse);
}

std::optional<std::string> FakeServer::record(SentEvent event) {
  std::lock_guard lock(mu_);
  std::optional<std::string> refused;
  if (refuse_) refused = refuse_(event);
  events_.push_back(std::move(event));
  changed_.notify_all();
  return refused;
}

}  // namespace test

using test::FakeServer;
using test::SentEvent;

Json inventoryEvent(const Session& session, std::string_view jobId, Json inventory) {
  return Json{{"session_id", session.enrollment.SessionID},
              {"type", "inventory"},
              {"job_id", std::string(jobId)},
              {"inventory", std::move(inventory)}};
}

Result<void> postEvent(Session&, const Json& document) {
  SentEvent event;
  event.type = document.value("type", "");
  event.jobId = document.value("job_id", "");
  if (document.contains("inventory")) event.inventory = document["inventory"];
  if (auto refused = FakeServer::instance().record(std::move(event))) return fail(*refused);
  return {};
}

Result<void> postOutput(Session&, std::string_view jobId, std::string_view stream,
                        std::string_view chunk) {
  SentEvent event;
  event.type = "output";
  event.jobId = jobId;
  event.stream = stream;
  event.chunk = chunk;
  if (auto refused = FakeServer::instance().record(std::move(event))) return fail(*refused);
  return {};
}

void complete(Session&, std::string_view jobId, std::int32_t exitCode,
              const std::optional<Error>& error) {
  SentEvent event;
  event.type = "completed";
  event.jobId = jobId;
  event.exitCode = exitCode;
  event.error = error ? error->text : "";
  (void)FakeServer::instance().record(std::move(event));
}

Result<void> uploadArtifact(Session&, std::string_view jobId, std::string_view name,
                            std::string_view contentType, std::string_view bytes) {
  SentEvent event;
  event.type = "artifact";
  event.jobId = jobId;
  event.name = name;
  event.mediaType = contentType;
  event.content = bytes;
  if (auto refused = FakeServer::instance().record(std::move(event))) return fail(*refused);
  return {};
}

Result<void> uploadArtifactFile(Session& session, std::string_view jobId, std::string_view name,
                                std::string_view contentType, std::string_view path) {
  Result<std::string> bytes = platform::readFile(path);
  if (!bytes) return fail(bytes.error());
  return uploadArtifact(session, jobId, name, contentType, *bytes);
}

Result<void> uploadArtifactFile(Session& session, std::string_view jobId, std::string_view name,
                                std::string_view contentType, platform::ReadableFile& file) {
  std::string bytes;
  auto read = file.readBlocks(65536, [&](std::string_view block) {
    bytes.append(block);
    return true;
  });
  if (!read) return fail(read.error());
  return uploadArtifact(session, jobId, name, contentType, bytes);
}

}  // namespace ostrel
