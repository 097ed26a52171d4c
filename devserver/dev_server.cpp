#include "devserver/dev_server.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>

#include "devserver/codec.h"
#include "devserver/data_dir.h"
#include "devserver/payload.h"
#include "devserver/storage_names.h"

namespace ostrel::devserver {
namespace {

constexpr std::size_t kKiB = 1024, kMiB = 1024 * 1024;

// The largest request body each route takes.
std::size_t bodyLimitOf(Route route) {
  switch (route) {
    case Route::Enroll: return 8 * kMiB;
    case Route::Events: return 32 * kMiB;
    case Route::Artifact: return 64 * kMiB;
    case Route::Admin: return 64 * kMiB;
    default: return 64 * kKiB;
  }
}

Route classify(std::string_view path) {
  if (path == "/api/v1/agent/enroll") return Route::Enroll;
  if (path == "/api/v1/agent/poll") return Route::Poll;
  if (path == "/api/v1/agent/events") return Route::Events;
  if (path == "/api/v1/agent/artifact") return Route::Artifact;
  if (path.starts_with("/admin/")) return Route::Admin;
  return Route::Other;
}

HttpReply text(int status, std::string body) {
  HttpReply r;
  r.status = status;
  r.body = std::move(body);
  if (!r.body.empty() && r.body.back() != '\n') r.body += '\n';
  return r;
}

HttpReply json(int status, const Json& doc) {
  HttpReply r;
  r.status = status;
  r.body = doc.dump(-1, ' ', false, Json::error_handler_t::replace);
  r.contentType = "application/json";
  return r;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one query component; std::nullopt for a bad "%" escape.
std::optional<std::string> formDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The values of `key` in a query, in order.
std::vector<std::string> queryValues(std::string_view query, std::string_view key) {
  std::vector<std::string> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = part.find('=');
    auto k = formDecode(part.substr(0, eq));
    if (!k || *k != key) continue;
    auto v = formDecode(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (v) out.push_back(*v);
  }
  return out;
}

std::string queryValue(std::string_view query, std::string_view key) {
  auto values = queryValues(query, key);
  return values.empty() ? std::string() : values.front();
}

std::string bearerOf(const HttpRequest& req) {
  auto values = req.headerValues("Authorization");
  if (values.size() != 1 || !values.front().starts_with("Bearer ")) return {};
  return values.front().substr(7);
}

// True when arrays and objects nest at most `limit` deep (strings skipped). Writing a stored
// document back out recurses once per level, so deeper input is refused before it is parsed.
bool nestingWithin(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// Parses a request body that must be one JSON object.
std::optional<Json> parseObject(std::string_view body) {
  if (!nestingWithin(body, 512)) return std::nullopt;
  Json doc = Json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

bool isInt32(const Json& v) {
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    return n >= INT32_MIN && n <= INT32_MAX;
  }
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= INT32_MAX;
  return false;
}

// Reads an optional text member; false when present with another type.
bool optText(const Json& doc, const char* key, std::string& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool optInt(const Json& doc, const char* key, std::int32_t& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return true;
  if (!isInt32(*it)) return false;
  out = it->get<std::int32_t>();
  return true;
}

std::string nowText() { return rfc3339(std::chrono::system_clock::now()); }

// An output chunk as one console line: without its line ending, control characters shown.
std::string chunkLine(std::string chunk) {
  if (!chunk.empty() && chunk.back() == '\n') chunk.pop_back();
  if (!chunk.empty() && chunk.back() == '\r') chunk.pop_back();
  return printable(chunk);
}

}  // namespace

std::string_view routeName(Route route) {
  switch (route) {
    case Route::Enroll: return "enroll";
    case Route::Poll: return "poll";
    case Route::Events: return "events";
    case Route::Artifact: return "artifact";
    case Route::Admin: return "admin";
    case Route::Other: return "other";
  }
  return "other";
}

Result<std::unique_ptr<DevServer>> DevServer::start(Options options) {
  if (options.dataDir.empty()) return fail("data directory is empty");
  while (options.dataDir.size() > 1 && options.dataDir.back() == '/') options.dataDir.pop_back();
  auto keys = prepareDataDir(options.dataDir, options.listen);
  if (!keys) return fail(keys.error());
  auto admin = settleAdminToken(options.dataDir, options.adminToken);
  if (!admin) return fail(admin.error());

  std::unique_ptr<DevServer> server(new DevServer(std::move(options)));
  server->adminToken_ = *admin;
  DevServer* self = server.get();
  server->https_ = std::make_unique<HttpsServer>(
      keys->certificatePem, keys->privateKeyPem,
      [self](HttpRequest& req) { return self->handle(req); },
      [](const HttpRequest& req) { return bodyLimitOf(classify(req.path)); });
  auto port = server->https_->start(server->options_.listen, server->options_.port);
  if (!port) return fail(port.error());
  server->port_ = *port;
  if (keys->createdCa) {
    server->print("created a development CA: " + server->caFile());
  }
  Json info = {{"url", server->url()}, {"ca_file", server->caFile()}, {"pid", ::getpid()}};
  if (auto w = writePrivateFile(server->options_.dataDir + "/server.json", info.dump() + "\n");
      !w) {
    return fail(w.error());
  }
  return server;
}

DevServer::~DevServer() { stop(); }

void DevServer::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    changed();
  }
  if (https_) https_->stop();
}

std::string DevServer::url() const {
  std::string host = options_.listen == "0.0.0.0" ? "127.0.0.1" : options_.listen;
  return "https://" + host + ":" + std::to_string(port_);
}

std::string DevServer::caFile() const { return options_.dataDir + "/ca.pem"; }

void DevServer::changed() {
  ++version_;
  cv_.notify_all();
}

void DevServer::print(const std::string& line) {
  if (!options_.console) return;
  std::lock_guard lock(consoleMu_);
  *options_.console << line << '\n' << std::flush;
}

void DevServer::appendLine(const std::string& file, const std::string& line) {
  std::lock_guard lock(fileMu_);
  auto w = appendPrivateFile(options_.dataDir + "/" + file, line + "\n");
  if (!w) print("warning: " + w.error().text);
}

Json DevServer::jobDocument(const JobSpec& job) {
  Json files = Json::array();
  for (const auto& [path, content] : job.files) {
    files.push_back({{"path", path}, {"content_base64", content}});
  }
  return {{"id", job.id},
          {"title", job.title},
          {"shell", job.shell},
          {"script", job.script},
          {"files", files},
          {"timeout_seconds", job.timeoutSeconds},
          {"kind", job.kind},
          {"risk_level", job.riskLevel},
          {"profile_id", job.profileId},
          {"payload_sha256",
           job.payloadSha256 ? *job.payloadSha256
                              : payloadSha256(job.kind, job.script, job.profileId)}};
}

Result<std::string> DevServer::enqueue(JobSpec job) {
  for (const std::string* field :
       {&job.id, &job.title, &job.shell, &job.script, &job.kind, &job.profileId}) {
    if (!isValidUtf8(*field)) return fail("job texts must be valid UTF-8");
  }
  for (const auto& [path, content] : job.files) {
    if (!isValidUtf8(path) || !isValidUtf8(content)) {
      return fail("job texts must be valid UTF-8");
    }
  }
  if (job.payloadSha256 && !isValidUtf8(*job.payloadSha256)) {
    return fail("job texts must be valid UTF-8");
  }
  std::string target;
  {
    std::lock_guard lock(mu_);
    if (!job.sessionId.empty() && !sessions_.contains(job.sessionId)) {
      return fail("unknown session: " + job.sessionId);
    }
    if (job.id.empty()) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "job-%04llu", static_cast<unsigned long long>(nextJob_++));
      job.id = buf;
    }
    Json doc = jobDocument(job);
    if (job.sessionId.empty()) {
      anyQueue_.push_back(std::move(doc));
      target = "the next session to poll";
    } else {
      sessions_.at(job.sessionId).queue.push_back(std::move(doc));
      target = "session " + job.sessionId;
    }
    // Printed under the lock so that the line comes before the one of its delivery.
    print("queued " + printable(job.id) + " (" + printable(job.kind) + ") for " + target);
    changed();
  }
  return job.id;
}

std::vector<Json> DevServer::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<Json> DevServer::jobEvents(std::string_view jobId) const {
  std::lock_guard lock(mu_);
  std::vector<Json> out;
  for (const auto& e : events_) {
    auto it = e.find("job_id");
    if (it != e.end() && it->is_string() && it->get<std::string>() == jobId) out.push_back(e);
  }
  return out;
}

std::vector<SessionInfo> DevServer::sessions() const {
  std::lock_guard lock(mu_);
  std::vector<SessionInfo> out;
  for (const auto& [id, s] : sessions_) out.push_back(s.info);
  return out;
}

std::vector<ArtifactInfo> DevServer::artifacts() const {
  std::lock_guard lock(mu_);
  return artifacts_;
}

std::vector<Exchange> DevServer::exchanges() const {
  std::lock_guard lock(mu_);
  return exchanges_;
}

std::size_t DevServer::heldPolls() const {
  std::lock_guard lock(mu_);
  return heldPolls_;
}

std::vector<std::string> DevServer::enrollmentBodies() const {
  std::lock_guard lock(mu_);
  return enrollments_;
}

void DevServer::injectFault(Route route, Fault fault, int count,
                            std::function<bool(const HttpRequest&)> match) {
  std::lock_guard lock(mu_);
  faults_.push_back(FaultRule{route, std::move(fault), count, std::move(match)});
}

void DevServer::clearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

bool DevServer::waitFor(std::chrono::milliseconds timeout,
                        const std::function<bool()>& condition) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard lock(mu_);
      seen = version_;
    }
    if (condition()) return true;
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, deadline, [&] { return version_ != seen || stopping_; })) {
      lock.unlock();
      return condition();
    }
    if (stopping_) {
      lock.unlock();
      return condition();
    }
  }
}

std::optional<Json> DevServer::waitForCompleted(std::string_view jobId,
                                                std::chrono::milliseconds timeout) const {
  std::optional<Json> found;
  waitFor(timeout, [&] {
    for (const auto& e : jobEvents(jobId)) {
      if (e.value("type", "") == "completed") {
        found = e;
        return true;
      }
    }
    return false;
  });
  return found;
}

HttpReply DevServer::handle(HttpRequest& req) {
  Route r = classify(req.path);
  std::optional<Fault> fault;
  std::size_t recorded = 0;
  {
    std::lock_guard lock(mu_);
    for (auto& rule : faults_) {
      if (rule.route == r && rule.remaining > 0 && (!rule.match || rule.match(req))) {
        --rule.remaining;
        fault = rule.fault;
        break;
      }
    }
    // Recorded on arrival, so that the log keeps the order in which requests came in; the answer
    // is filled in below.
    if (options_.recordExchanges) {
      recorded = exchanges_.size();
      exchanges_.push_back(Exchange{r, req, -1, {}, fault.has_value(),
                                    std::chrono::steady_clock::now()});
      changed();
    }
  }
  HttpReply reply;
  bool faulted = false;
  if (fault && fault->delay.count() > 0) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, fault->delay, [&] { return stopping_; });
  }
  if (fault && fault->drop) {
    reply.kind = HttpReply::Kind::Drop;
    reply.status = 0;
    faulted = true;
  } else if (fault && !fault->raw.empty()) {
    reply.kind = HttpReply::Kind::Raw;
    reply.raw = fault->raw;
    reply.status = 0;
    faulted = true;
  } else if (fault && fault->status != 0) {
    reply.status = fault->status;
    reply.body = fault->body;
    reply.contentType = fault->contentType;
    reply.headers = fault->headers;
    if (fault->truncate) {
      reply.kind = HttpReply::Kind::Truncate;
      reply.truncateAt = fault->truncateAt;
    }
    faulted = true;
  } else {
    try {
      reply = route(r, req);
    } catch (const std::exception& e) {
      reply = text(500, std::string("internal error: ") + e.what());
    }
  }
  std::lock_guard lock(mu_);
  if (options_.recordExchanges) {
    Exchange& e = exchanges_[recorded];
    e.status = reply.status;
    e.replyBody = reply.body;
    e.faulted = faulted;
  }
  changed();
  return reply;
}

HttpReply DevServer::route(Route r, HttpRequest& req) {
  auto only = [&](std::string_view method) { return req.method == method; };
  switch (r) {
    case Route::Enroll: return only("POST") ? enroll(req) : text(405, "use POST");
    case Route::Poll: return only("GET") ? poll(req) : text(405, "use GET");
    case Route::Events: return only("POST") ? event(req) : text(405, "use POST");
    case Route::Artifact: return only("POST") ? artifact(req) : text(405, "use POST");
    case Route::Admin: return admin(req);
    case Route::Other: break;
  }
  return text(404, "not found");
}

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
  for (const auto& t : options_.tokens) known = secretEquals(token, t) || known;
  if (!known) return text(401, "invalid enrollment token");

  Session s;
  s.info.id = "s-" + randomHex(8);
  s.token = randomUrlToken(32);
  s.info.agentId = agentId;
  s.info.hostname = hostname;
  s.info.enrolledAt = nowText();
  std::string base = url();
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
  Json record = {{"received_at", s.info.enrolledAt}, {"session_id", s.info.id},
                 {"request", stored}};
  std::string sessionId = s.info.id;
  {
    std::lock_guard lock(mu_);
    sessions_.emplace(sessionId, std::move(s));
    if (options_.recordExchanges) enrollments_.push_back(req.body);
    changed();
  }
  appendLine("enrollments.jsonl", record.dump(-1, ' ', false, Json::error_handler_t::replace));
  print("enrolled " + printable(agentId) + " session " + sessionId + " host " +
        printable(hostname));
  return json(200, answer);
}

DevServer::Session* DevServer::authenticate(const HttpRequest& req) {
  std::string bearer = bearerOf(req);
  if (bearer.empty()) return nullptr;
  std::lock_guard lock(mu_);
  Session* found = nullptr;
  for (auto& [id, s] : sessions_) {
    if (secretEquals(bearer, s.token)) found = &s;
  }
  return found;
}

HttpReply DevServer::poll(HttpRequest& req) {
  Session* s = authenticate(req);
  auto ids = queryValues(req.query, "session_id");
  if (!s || ids.size() != 1 || ids.front() != s->info.id) {
    return text(401, "unknown session or wrong token");
  }
  std::unique_lock lock(mu_);
  auto deadline = std::chrono::steady_clock::now() + options_.hold;
  ++heldPolls_;
  changed();
  cv_.wait_until(lock, deadline,
                 [&] { return stopping_ || !s->queue.empty() || !anyQueue_.empty(); });
  --heldPolls_;
  changed();
  if (stopping_) return text(503, "server is stopping");
  std::deque<Json>* from = !s->queue.empty() ? &s->queue : !anyQueue_.empty() ? &anyQueue_ : nullptr;
  if (!from) {
    HttpReply r;
    r.status = 204;
    return r;
  }
  Json job = std::move(from->front());
  from->pop_front();
  changed();
  lock.unlock();
  print("delivered " + printable(job.value("id", "")) + " to session " + s->info.id);
  return json(200, Json{{"type", "execute_job"}, {"job", job}});
}

HttpReply DevServer::event(HttpRequest& req) {
  Session* s = authenticate(req);
  if (!s) return text(401, "unknown session token");
  auto doc = parseObject(req.body);
  if (!doc) return text(400, "event is not a JSON object");
  std::string type, sessionId, jobId;
  if (!optText(*doc, "type", type) || type.empty()) return text(400, "type must be a text");
  if (!optText(*doc, "session_id", sessionId) || sessionId != s->info.id) {
    return text(400, "session_id does not match the session of the token");
  }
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
    if (code == doc->end() || !isInt32(*code)) return text(400, "exit_code must be an integer");
    if (error == doc->end() || !error->is_string()) return text(400, "error must be a text");
    std::string errorText = error->get<std::string>();
    line = "[" + printable(jobId) + "] completed: exit code " +
           std::to_string(code->get<std::int32_t>()) +
           ", error: " + (errorText.empty() ? std::string("none") : printable(errorText));
  } else if (type == "inventory") {
    auto inv = doc->find("inventory");
    if (inv == doc->end() || !inv->is_object()) return text(400, "inventory must be an object");
    std::string dir = options_.dataDir + "/inventory";
    std::string path = dir + "/" + fileNameElement(jobId) + ".json";
    auto made = makeDirectories(dir);
    auto w = made ? writePrivateFile(path, inv->dump(2, ' ', false,
                                                     Json::error_handler_t::replace) + "\n")
                  : made;
    if (!w) return text(500, "cannot store the inventory: " + w.error().text);
    line = "[" + printable(jobId) + "] inventory: " + std::to_string(inv->size()) + " keys -> " +
           path;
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
      ++s->info.heartbeats;
      s->info.lastHeartbeatAt = nowText();
    }
    if (!options_.quietHeartbeats) line = "heartbeat " + s->info.id + " local_ips [" + list + "]";
  } else {
    line = "[" + printable(jobId) + "] event of unknown type " + printable(type);
  }
  appendLine("events.jsonl", doc->dump(-1, ' ', false, Json::error_handler_t::replace));
  {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(*doc));
    changed();
  }
  if (!line.empty()) print(line);
  HttpReply r;
  r.status = 204;
  return r;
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
    if (it == doc->end() || !it->is_string()) return text(400, std::string(key) + " must be a text");
    *field = it->get<std::string>();
  }
  if (sessionId != s->info.id) return text(400, "session_id does not match the session of the token");
  auto bytes = decodeBase64(content);
  if (!bytes) return text(400, "content_base64 is not valid base64");
  auto rel = artifactRelativePath(name);
  if (!rel) return text(400, rel.error().text);
  std::string dir = options_.dataDir + "/artifacts/" + fileNameElement(s->info.id) + "/" +
                    fileNameElement(jobId);
  std::string path = dir + "/" + *rel;
  auto made = makeDirectories(path.substr(0, path.rfind('/')));
  if (!made) return text(409, "cannot store the artifact: " + made.error().text);
  auto w = writePrivateFile(path, *bytes);
  if (!w) return text(409, "cannot store the artifact: " + w.error().text);
  {
    std::lock_guard lock(mu_);
    artifacts_.push_back(ArtifactInfo{s->info.id, jobId, name, contentType, path, bytes->size()});
    changed();
  }
  print("[" + printable(jobId) + "] artifact " + printable(name) + " (" +
        std::to_string(bytes->size()) + " bytes) -> " + path);
  HttpReply r;
  r.status = 204;
  return r;
}

HttpReply DevServer::admin(HttpRequest& req) {
  if (!secretEquals(bearerOf(req), adminToken_)) return text(401, "admin token required");
  if (req.path == "/admin/jobs" && req.method == "POST") {
    auto doc = parseObject(req.body);
    if (!doc) return text(400, "job request is not a JSON object");
    JobSpec job;
    std::string payload;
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
    if (auto files = doc->find("files"); files != doc->end() && !files->is_null()) {
      if (!files->is_array()) return text(400, "files must be a list");
      for (const auto& f : *files) {
        if (!f.is_object() || !f.contains("path") || !f["path"].is_string() ||
            !f.contains("content_base64") || !f["content_base64"].is_string()) {
          return text(400, "each file needs a path and content_base64, both texts");
        }
        job.files.emplace_back(f["path"].get<std::string>(),
                                f["content_base64"].get<std::string>());
      }
    }
    auto id = enqueue(job);
    if (!id) return text(400, id.error().text);
    job.id = *id;
    return json(200, Json{{"id", *id}, {"payload_sha256", jobDocument(job)["payload_sha256"]}});
  }
  if (req.method != "GET") return text(405, "use GET");
  if (req.path == "/admin/events") {
    std::string jobId = queryValue(req.query, "job_id");
    Json list = Json::array();
    for (auto& e : jobId.empty() ? events() : jobEvents(jobId)) list.push_back(std::move(e));
    return json(200, list);
  }
  if (req.path == "/admin/sessions") {
    Json list = Json::array();
    for (const auto& s : sessions()) {
      list.push_back({{"session_id", s.id}, {"agent_id", s.agentId}, {"hostname", s.hostname},
                      {"enrolled_at", s.enrolledAt}, {"heartbeats", s.heartbeats},
                      {"last_heartbeat_at", s.lastHeartbeatAt}});
    }
    return json(200, list);
  }
  if (req.path == "/admin/artifacts") {
    std::string jobId = queryValue(req.query, "job_id");
    Json list = Json::array();
    for (const auto& a : artifacts()) {
      if (!jobId.empty() && a.jobId != jobId) continue;
      list.push_back({{"session_id", a.sessionId}, {"job_id", a.jobId}, {"name", a.name},
                      {"content_type", a.contentType}, {"path", a.path}, {"size", a.size}});
    }
    return json(200, list);
  }
  return text(404, "not found");
}

}  // namespace ostrel::devserver
