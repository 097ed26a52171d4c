#include "devserver/job_queue.h"

#include <cstdio>

#include "devserver/payload.h"

#include "base/utf8.h"

namespace ostrel::devserver {

Json jobDocument(const JobSpec& job) {
  Json files = Json::array();
  for (const auto& [path, content] : job.files) {
    files.push_back({{"path", path}, {"content_base64", content}});
  }
  return {
      {"id", job.id},
      {"title", job.title},
      {"shell", job.shell},
      {"script", job.script},
      {"files", files},
      {"timeout_seconds", job.timeoutSeconds},
      {"kind", job.kind},
      {"risk_level", job.riskLevel},
      {"profile_id", job.profileId},
      {"payload_sha256", job.payloadSha256 ? *job.payloadSha256
                                           : payloadSha256(job.kind, job.script, job.profileId)}};
}

Result<void> checkJobTexts(const JobSpec& job) {
  bool valid = true;
  for (const std::string* field :
       {&job.id, &job.title, &job.shell, &job.script, &job.kind, &job.profileId}) {
    valid = valid && utf8::isValid(*field);
  }
  for (const auto& [path, content] : job.files) {
    valid = valid && utf8::isValid(path) && utf8::isValid(content);
  }
  if (job.payloadSha256) valid = valid && utf8::isValid(*job.payloadSha256);
  if (!valid) return fail("job texts must be valid UTF-8");
  return {};
}

std::string JobQueue::push(JobSpec job) {
  if (job.id.empty()) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "job-%04llu", static_cast<unsigned long long>(nextNumber_++));
    job.id = buf;
  }
  Json doc = jobDocument(job);
  if (job.sessionId.empty()) {
    any_.push_back(std::move(doc));
  } else {
    bySession_[job.sessionId].push_back(std::move(doc));
  }
  return job.id;
}

bool JobQueue::hasWork(const std::string& sessionId) const {
  auto it = bySession_.find(sessionId);
  return (it != bySession_.end() && !it->second.empty()) || !any_.empty();
}

std::optional<Json> JobQueue::take(const std::string& sessionId) {
  auto it = bySession_.find(sessionId);
  std::deque<Json>* from = it != bySession_.end() && !it->second.empty() ? &it->second
                           : !any_.empty()                               ? &any_
                                                                         : nullptr;
  if (!from) return std::nullopt;
  Json job = std::move(from->front());
  from->pop_front();
  return job;
}

}  // namespace ostrel::devserver
