/*
 * Serves the agent side of the dev server. enroll() checks an enrollment token and creates a
 * session whose bearer token then authenticates poll, event and artifact requests. poll() waits on
 * cv_ under mu_ until a job is queued for its session, the hold time ends or the server stops.
 * event() and artifact() validate the request body, store or append what it holds, and keep a copy
 * in memory. Changes to sessions_, events_, artifacts_ and heldPolls_ happen under mu_, followed
 * by changed(). Printing happens after the lock is released.
 */
#include <chrono>
#include <cstdint>

#include "devserver/codec.h"
#include "devserver/dev_server.h"
#include "devserver/query.h"
#include "devserver/reply_helpers.h"
#include "devserver/request_checks.h"
#include "devserver/storage_names.h"

// The agent's four exchanges: enrollment, the held poll, events and artifact uploads.
namespace ostrel::devserver {
namespace {

std::string nowText() { return rfc3339(std::chrono::system_clock::now()); }

// An output chunk as one console line: without its line ending, control characters shown.
std::string chunkLine(std::string chunk) {
  // Only one LF and then one CR are removed. "ok\r\n" becomes "ok", while "a\n\n" keeps a newline
  // for printable() to show.
  if (!chunk.empty() && chunk.back() == '\n') chunk.pop_back();
  if (!chunk.empty() && chunk.back() == '\r') chunk.pop_back();
  return printable(chunk);
}

}  // namespace

HttpReply DevServer::enroll(HttpRequest& req) {
  auto doc = parseObject(req.body);
  if (!doc) return text(400, "enrollment request is not a JSON object");
  std::string token, agentId, hostname;
  auto it = doc->find("enrollment_token");
  if (it == doc->end() || !it->is_string()) return text(400, "enrollment_token must be a text");
  token = it->get<std::string>();
  if (!optText(*doc, "agent_id", agentId) || !optText(*doc, "hostname", hostname)) {
    return text(400, "agent_id and hostname must be texts");
  }
  bool known = false;
  // Every configured token is compared even after a match. secretEquals comes first in the
  // expression so that short-circuiting never skips it.
  for (const auto& t : options_.tokens) known = secretEquals(token, t) || known;
  if (!known) return text(401, "invalid enrollment token");

  Session s;
  s.info.id = "s-" + randomHex(8);
  s.token = randomUrlToken(32);
  s.info.agentId = agentId;
  s.info.hostname = hostname;
  s.info.enrolledAt = nowText();
  // The URLs returned to the agent all share agentUrl() as their base.
  std::string base = agentUrl();
  Json answer = {
      {"session_id", s.info.id},
      {"session_token", s.token},
      {"poll_url", base + "/api/v1/agent/poll?session_id=" + s.info.id},
      {"event_url", base + "/api/v1/agent/events"},
      {"artifact_url", base + "/api/v1/agent/artifact"},
      {"expires_at", rfc3339(std::chrono::system_clock::now() + options_.sessionLifetime)},
  };
  // The stored copy leaves the token out: it still opens sessions.
  Json stored = *doc;
  stored["enrollment_token"] = "[redacted]";
  Json record = {
      {"received_at", s.info.enrolledAt}, {"session_id", s.info.id}, {"request", stored}};
  std::string sessionId = s.info.id;
  {
    std::lock_guard lock(mu_);
    sessions_.emplace(sessionId, std::move(s));
    // The raw body kept here still holds the enrollment token; only the file record is redacted.
    if (options_.recordExchanges) enrollments_.push_back(req.body);
    changed();
  }
  // The replace handler turns invalid UTF-8 from the request into U+FFFD instead of making dump
  // throw.
  appendLine("enrollments.jsonl", record.dump(-1, ' ', false, Json::error_handler_t::replace));
  print("enrolled " + printable(agentId) + " session " + sessionId + " host " +
        printable(hostname));
  return json(200, answer);
}

DevServer::Session* DevServer::authenticate(const HttpRequest& req) {
  std::string bearer = bearerOf(req);
  // An empty bearer is rejected before taking the lock.
  if (bearer.empty()) return nullptr;
  std::lock_guard lock(mu_);
  Session* found = nullptr;
  // No early exit: every session's token is compared, and the last match is returned.
  for (auto& [id, s] : sessions_) {
    if (secretEquals(bearer, s.token)) found = &s;
  }
  return found;
}

HttpReply DevServer::poll(HttpRequest& req) {
  Session* s = authenticate(req);
  auto ids = queryValues(req.query, "session_id");
  // session_id must appear exactly once in the query and name the token's own session. A
  // duplicated session_id gets 401 even when both values match.
  if (!s || ids.size() != 1 || ids.front() != s->info.id) {
    return text(401, "unknown session or wrong token");
  }
  std::unique_lock lock(mu_);
  auto deadline = std::chrono::steady_clock::now() + options_.hold;
  // The count of held polls is raised before waiting and lowered after, each change announced
  // through changed().
  ++heldPolls_;
  changed();
  // The predicate is re-checked on each wakeup. If the deadline passes with no work, take()
  // returns nothing and the poll ends with 204.
  cv_.wait_until(lock, deadline, [&] { return stopping_ || jobs_.hasWork(s->info.id); });
  --heldPolls_;
  changed();
  if (stopping_) return text(503, "server is stopping");
  // The job is taken without releasing the lock after the wait, so work the predicate saw is still
  // there.
  auto job = jobs_.take(s->info.id);
  if (!job) return noContent();
  changed();
  // The lock is released before printing so console output does not hold up other requests.
  lock.unlock();
  print("delivered " + printable(job->value("id", "")) + " to session " + s->info.id);
  return json(200, Json{{"type", "execute_job"}, {"job", *job}});
}

HttpReply DevServer::event(HttpRequest& req) {
  Session* s = authenticate(req);
  if (!s) return text(401, "unknown session token");
  auto doc = parseObject(req.body);
  if (!doc) return text(400, "event is not a JSON object");
  std::string type, sessionId, jobId;
  if (!optText(*doc, "type", type) || type.empty()) return text(400, "type must be a text");
  // An absent session_id cannot equal a session id, which always starts with "s-".
  if (!optText(*doc, "session_id", sessionId) || sessionId != s->info.id) {
    return text(400, "session_id does not match the session of the token");
  }
  // Every type other than heartbeat, including unknown ones, needs a job_id.
  if (type != "heartbeat") {
    auto it = doc->find("job_id");
    if (it == doc->end() || !it->is_string()) return text(400, "job_id must be a text");
    jobId = it->get<std::string>();
  }
  std::string line;
  if (type == "output") {
    auto stream = doc->find("stream");
    auto chunk = doc->find("chunk");
    if (stream == doc->end() || !stream->is_string() || chunk == doc->end() ||
        !chunk->is_string()) {
      return text(400, "stream and chunk must be texts");
    }
    line = "[" + printable(jobId) + " " + printable(stream->get<std::string>()) + "] " +
           chunkLine(chunk->get<std::string>());
  } else if (type == "completed") {
    auto code = doc->find("exit_code");
    auto error = doc->find("error");
    // isInt32 is checked first so that get<std::int32_t> only sees values that fit.
    if (code == doc->end() || !isInt32(*code)) return text(400, "exit_code must be an integer");
    if (error == doc->end() || !error->is_string()) return text(400, "error must be a text");
    std::string errorText = error->get<std::string>();
    line = "[" + printable(jobId) + "] completed: exit code " +
           std::to_string(code->get<std::int32_t>()) +
           ", error: " + (errorText.empty() ? std::string("none") : printable(errorText));
  } else if (type == "inventory") {
    auto inv = doc->find("inventory");
    if (inv == doc->end() || !inv->is_object()) return text(400, "inventory must be an object");
    // If storing fails, the request returns 500 before the event is appended or kept.
    auto path = storage_.storeInventory(jobId, *inv);
    if (!path) return text(500, "cannot store the inventory: " + path.error().text);
    line = "[" + printable(jobId) + "] inventory: " + std::to_string(inv->size()) + " keys -> " +
           *path;
  } else if (type == "heartbeat") {
    auto ips = doc->find("local_ips");
    if (ips == doc->end() || !ips->is_array()) return text(400, "local_ips must be a list");
    std::string list;
    for (const auto& ip : *ips) {
      if (!ip.is_string()) return text(400, "local_ips must hold texts");
      list += (list.empty() ? "" : ", ") + printable(ip.get<std::string>());
    }
    {
      std::lock_guard lock(mu_);
      // The heartbeat count and time live in the session, so they are changed under mu_, the lock
      // that guards sessions_.
      ++s->info.heartbeats;
      s->info.lastHeartbeatAt = nowText();
    }
    // With quietHeartbeats the line stays empty, so nothing is printed, but the event is still
    // recorded below.
    if (!options_.quietHeartbeats) line = "heartbeat " + s->info.id + " local_ips [" + list + "]";
  } else {
    // Events of unknown type are accepted and recorded like the others.
    line = "[" + printable(jobId) + "] event of unknown type " + printable(type);
  }
  // Every accepted event is appended to events.jsonl before its document is moved into events_.
  appendLine("events.jsonl", doc->dump(-1, ' ', false, Json::error_handler_t::replace));
  {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(*doc));
    changed();
  }
  if (!line.empty()) print(line);
  return noContent();
}

HttpReply DevServer::artifact(HttpRequest& req) {
  Session* s = authenticate(req);
  if (!s) return text(401, "unknown session token");
  auto doc = parseObject(req.body);
  if (!doc) return text(400, "artifact is not a JSON object");
  std::string content, contentType, jobId, name, sessionId;
  for (auto [key, field] : {std::pair{"content_base64", &content},
                            std::pair{"content_type", &contentType}, std::pair{"job_id", &jobId},
                            std::pair{"name", &name}, std::pair{"session_id", &sessionId}}) {
    auto it = doc->find(key);
    if (it == doc->end() || !it->is_string())
      return text(400, std::string(key) + " must be a text");
    *field = it->get<std::string>();
  }
  // The session check comes only after all five members have been read as texts.
  if (sessionId != s->info.id)
    return text(400, "session_id does not match the session of the token");
  auto bytes = decodeStrictBase64(content);
  if (!bytes) return text(400, "content_base64 is not valid base64");
  // The artifact name must convert to a relative path; the conversion's error text is the 400
  // body.
  auto rel = artifactRelativePath(name);
  if (!rel) return text(400, rel.error().text);
  auto path = storage_.storeArtifact(s->info.id, jobId, *rel, *bytes);
  // Storage failures answer 409, unlike inventory storage in event(), which answers 500.
  if (!path) return text(409, "cannot store the artifact: " + path.error().text);
  {
    std::lock_guard lock(mu_);
    // The recorded size is the decoded byte count, not the base64 length.
    artifacts_.push_back(ArtifactInfo{s->info.id, jobId, name, contentType, *path, bytes->size()});
    changed();
  }
  print("[" + printable(jobId) + "] artifact " + printable(name) + " (" +
        std::to_string(bytes->size()) + " bytes) -> " + *path);
  return noContent();
}

}  // namespace ostrel::devserver
