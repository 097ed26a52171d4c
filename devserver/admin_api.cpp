/*
 * Serves the admin API. Each request must carry the admin token. POST /admin/jobs turns a JSON job
 * description into a JobSpec and queues it through enqueue(). The GET paths list events, sessions
 * or artifacts as JSON arrays, optionally narrowed to one job by the job_id query value.
 */
#include "devserver/codec.h"
#include "devserver/dev_server.h"
#include "devserver/query.h"
#include "devserver/reply_helpers.h"
#include "devserver/request_checks.h"

// The admin API: queue jobs, read events, sessions and artifacts. Every request needs the admin
// token.
namespace ostrel::devserver {

HttpReply DevServer::admin(HttpRequest& req) {
  // The token is checked before any routing, so a request without it gets 401 whatever its path. A
  // non-GET request to any path other than the job queue gets 405 before the 404 check.
  if (!secretEquals(bearerOf(req), adminToken_)) return text(401, "admin token required");
  if (req.path == "/admin/jobs" && req.method == "POST") return adminEnqueue(req);
  if (req.method != "GET") return text(405, "use GET");
  if (req.path == "/admin/events") {
    std::string jobId = queryValue(req.query, "job_id");
    Json list = Json::array();
    // An absent or empty job_id lists every event.
    for (auto& e : jobId.empty() ? events() : jobEvents(jobId)) list.push_back(std::move(e));
    return json(200, list);
  }
  if (req.path == "/admin/sessions") {
    Json list = Json::array();
    for (const auto& s : sessions()) {
      list.push_back({{"session_id", s.id},
                      {"agent_id", s.agentId},
                      {"hostname", s.hostname},
                      {"enrolled_at", s.enrolledAt},
                      {"heartbeats", s.heartbeats},
                      {"last_heartbeat_at", s.lastHeartbeatAt}});
    }
    return json(200, list);
  }
  if (req.path == "/admin/artifacts") {
    std::string jobId = queryValue(req.query, "job_id");
    Json list = Json::array();
    for (const auto& a : artifacts()) {
      if (!jobId.empty() && a.jobId != jobId) continue;
      list.push_back({{"session_id", a.sessionId},
                      {"job_id", a.jobId},
                      {"name", a.name},
                      {"content_type", a.contentType},
                      {"path", a.path},
                      {"size", a.size}});
    }
    return json(200, list);
  }
  return text(404, "not found");
}

HttpReply DevServer::adminEnqueue(HttpRequest& req) {
  auto doc = parseObject(req.body);
  if (!doc) return text(400, "job request is not a JSON object");
  JobSpec job;
  std::string payload;
  // Presence is recorded separately because the loop fills a plain string. payloadSha256 is set
  // only when the member is present and not null.
  bool hasPayload = doc->contains("payload_sha256") && !(*doc)["payload_sha256"].is_null();
  for (auto [key, field] :
       {std::pair{"session_id", &job.sessionId}, std::pair{"id", &job.id},
        std::pair{"kind", &job.kind}, std::pair{"title", &job.title},
        std::pair{"shell", &job.shell}, std::pair{"script", &job.script},
        std::pair{"profile_id", &job.profileId}, std::pair{"payload_sha256", &payload}}) {
    if (!optText(*doc, key, *field)) return text(400, std::string(key) + " must be a text");
  }
  if (hasPayload) job.payloadSha256 = payload;
  if (!optInt(*doc, "timeout_seconds", job.timeoutSeconds) ||
      !optInt(*doc, "risk_level", job.riskLevel)) {
    return text(400, "timeout_seconds and risk_level must be 32-bit integers");
  }
  // A null files member counts as absent.
  if (auto files = doc->find("files"); files != doc->end() && !files->is_null()) {
    if (!files->is_array()) return text(400, "files must be a list");
    for (const auto& f : *files) {
      if (!f.is_object() || !f.contains("path") || !f["path"].is_string() ||
          !f.contains("content_base64") || !f["content_base64"].is_string()) {
        return text(400, "each file needs a path and content_base64, both texts");
      }
      // Each file is kept as its path and its base64 text, not decoded here.
      job.files.emplace_back(f["path"].get<std::string>(), f["content_base64"].get<std::string>());
    }
  }
  auto id = enqueue(job);
  // enqueue() may reject the job; its error text becomes the 400 body.
  if (!id) return text(400, id.error().text);
  job.id = *id;
  // The reply carries the id enqueue() assigned and the payload hash jobDocument() computes for
  // the job under that id.
  return json(200, Json{{"id", *id}, {"payload_sha256", jobDocument(job)["payload_sha256"]}});
}

}  // namespace ostrel::devserver
