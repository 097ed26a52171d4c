#include "devserver/dev_server.h"

#include <unistd.h>

#include <algorithm>
#include <exception>

#include "devserver/data_dir.h"
#include "devserver/reply_helpers.h"
#include "devserver/storage_names.h"

namespace ostrel::devserver {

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
  // The port is set before the first connection is served: handlers build addresses from it.
  auto port = server->https_->listen(server->options_.listen, server->options_.port);
  if (!port) return fail(port.error());
  server->port_ = *port;
  server->https_->serve();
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

std::string DevServer::agentUrl() const {
  if (options_.publicHost.empty()) return url();
  return "https://" + options_.publicHost + ":" + std::to_string(port_);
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

void DevServer::appendLine(std::string_view file, const std::string& line) {
  if (auto w = storage_.appendLine(file, line); !w) print("warning: " + w.error().text);
}

Result<std::string> DevServer::enqueue(JobSpec job) {
  if (auto checked = checkJobTexts(job); !checked) return fail(checked.error());
  std::lock_guard lock(mu_);
  if (!job.sessionId.empty() && !sessions_.contains(job.sessionId)) {
    return fail("unknown session: " + job.sessionId);
  }
  std::string target =
      job.sessionId.empty() ? "the next session to poll" : "session " + job.sessionId;
  std::string kind = job.kind;
  std::string id = jobs_.push(std::move(job));
  // Printed under the lock so that the line comes before the one of its delivery.
  print("queued " + printable(id) + " (" + printable(kind) + ") for " + target);
  changed();
  return id;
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

void DevServer::injectFault(Route route, HttpReply fault, int count,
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

std::optional<HttpReply> DevServer::takeFault(Route r, const HttpRequest& req) {
  for (auto& rule : faults_) {
    if (rule.route == r && rule.remaining > 0 && (!rule.match || rule.match(req))) {
      --rule.remaining;
      return rule.fault;
    }
  }
  return std::nullopt;
}

HttpReply DevServer::handle(HttpRequest& req) {
  Route r = classify(req.path);
  std::optional<HttpReply> fault;
  std::size_t recorded = 0;
  {
    std::lock_guard lock(mu_);
    fault = takeFault(r, req);
    // Recorded on arrival, so that the log keeps the order in which requests came in; the answer
    // is filled in below.
    if (options_.recordExchanges) {
      recorded = exchanges_.size();
      exchanges_.push_back(
          Exchange{r, req, -1, {}, fault.has_value(), std::chrono::steady_clock::now()});
      changed();
    }
  }
  // The delay comes before the route runs, and ends early when the server stops.
  if (fault && fault->delay.count() > 0) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, fault->delay, [&] { return stopping_; });
  }
  HttpReply reply;
  bool faulted = false;
  int status = 0;
  if (fault && (fault->status != kRouteAnswer || fault->fault == HttpReply::Fault::Drop ||
                fault->fault == HttpReply::Fault::Raw)) {
    reply = std::move(*fault);
    reply.delay = {};
    bool typed = std::any_of(reply.headers.begin(), reply.headers.end(), [](const auto& h) {
      return equalsIgnoringCase(h.first, "Content-Type");
    });
    if (!reply.body.empty() && !typed) {
      reply.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    }
    faulted = true;
    bool answered = reply.fault != HttpReply::Fault::Drop && reply.fault != HttpReply::Fault::Raw;
    status = answered ? reply.status : 0;
  } else {
    try {
      reply = route(r, req);
    } catch (const std::exception& e) {
      reply = text(500, std::string("internal error: ") + e.what());
    }
    status = reply.status;
    if (fault) {
      // The route's answer, misbehaving as the fault says.
      reply.fault = fault->fault;
      reply.sendBytes = fault->sendBytes;
      reply.pieceSize = fault->pieceSize;
      reply.pieceDelay = fault->pieceDelay;
      reply.headByteDelay = fault->headByteDelay;
      reply.close = reply.close || fault->close;
      faulted = fault->fault != HttpReply::Fault::None || fault->pieceSize != 0 ||
                fault->headByteDelay.count() > 0 || fault->close;
    }
  }
  std::lock_guard lock(mu_);
  if (options_.recordExchanges) {
    Exchange& e = exchanges_[recorded];
    e.status = status;
    e.replyBody = reply.body;
    e.faulted = faulted;
  }
  changed();
  return reply;
}

HttpReply DevServer::route(Route r, HttpRequest& req) {
  auto only = [&](std::string_view method) { return req.method == method; };
  switch (r) {
    case Route::Enroll:
      return only("POST") ? enroll(req) : text(405, "use POST");
    case Route::Poll:
      return only("GET") ? poll(req) : text(405, "use GET");
    case Route::Events:
      return only("POST") ? event(req) : text(405, "use POST");
    case Route::Artifact:
      return only("POST") ? artifact(req) : text(405, "use POST");
    case Route::Admin:
      return admin(req);
    case Route::Other:
      break;
  }
  return text(404, "not found");
}

}  // namespace ostrel::devserver
