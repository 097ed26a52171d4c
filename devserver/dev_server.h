// The development management server: it enrolls agents, holds their polls, queues jobs with the
// payload digests the agent checks, prints output as it arrives, and keeps every event, inventory
// and artifact under its data directory. The same object serves the `ostrel-devserver` program
// and the tests, which start it in-process on a random port and can make any exchange misbehave.
//
//   DevServer::Options opt;
//   opt.dataDir = dir.path();
//   auto server = DevServer::start(opt);            // Result<std::unique_ptr<DevServer>>
//   auto id = (*server)->enqueue({.kind = "builtin_inventory"});
//   (*server)->waitForCompleted(*id, std::chrono::seconds(60));
//
// Data directory (mode 0700): ca.pem and ca.key (the development CA, made on first start),
// server.pem and server.key, admin-token (0600), server.json (the URL of the running server),
// enrollments.jsonl, events.jsonl, inventory/<job>.json, artifacts/<session>/<job>/<name>.
//
// Every public operation is safe to call from any thread while the server runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "devserver/https_server.h"
#include "devserver/job_queue.h"
#include "devserver/routes.h"
#include "devserver/storage.h"

namespace ostrel::devserver {

using Json = nlohmann::json;

// Faults are told in the HTTPS core's vocabulary (HttpReply: a delay, a drop, a body cut short,
// raw bytes, a trickled head or body, a close). A fault whose status is kRouteAnswer keeps the
// route's own answer and adds only its misbehaviour; any other status replaces the answer with
// the fault's (a body without a Content-Type header goes out as plain text).
inline constexpr int kRouteAnswer = 0;

// One request as it arrived, and how it was answered. Recorded when the request has arrived;
// `status` is -1 until the answer is ready (a held poll), and 0 when the connection was dropped
// or raw bytes were sent; `faulted` when a fault changed the answer (more than a delay). `at` is
// the arrival time.
struct Exchange {
  Route route;
  HttpRequest request;
  int status = 0;
  std::string replyBody;
  bool faulted = false;
  std::chrono::steady_clock::time_point at;
};

struct SessionInfo {
  std::string id;
  std::string agentId;
  std::string hostname;
  std::string enrolledAt;
  std::uint64_t heartbeats = 0;
  std::string lastHeartbeatAt;
};

struct ArtifactInfo {
  std::string sessionId;
  std::string jobId;
  std::string name;
  std::string contentType;
  std::string path;  // where it was written
  std::size_t size = 0;
};

class DevServer {
 public:
  struct Options {
    std::string dataDir = "devserver-data";
    std::string listen = "127.0.0.1";
    int port = 0;  // 0: any free port
    std::vector<std::string> tokens = {"dev-token"};
    // The host name in the URLs given to agents at enrollment (poll, events, artifacts), for a
    // server that agents reach by another name (through a proxy, or a name the certificate
    // holds); the port stays the one listened on. Empty: the listening address, as url().
    std::string publicHost;
    std::chrono::milliseconds hold{std::chrono::seconds(25)};
    std::string adminToken;  // empty: read from <data>/admin-token, or generated there
    bool quietHeartbeats = false;
    std::ostream* console = nullptr;  // where the live lines go; none when null
    std::chrono::hours sessionLifetime{24};
    // Keep every request in memory for exchanges() and enrollmentBodies() (tests); the program
    // turns it off so that a long run does not grow.
    bool recordExchanges = true;
  };

  // Prepares the data directory (making the CA and certificate when missing), binds and starts
  // serving. Fails with a text for an unusable data directory or address.
  [[nodiscard]] static Result<std::unique_ptr<DevServer>> start(Options options);

  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // Ends every held poll, closes every connection and joins every thread. Idempotent.
  void stop();

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string url() const;  // "https://127.0.0.1:PORT", no trailing "/"
  // The base of the URLs agents are given: url() with the public host, when one is set.
  [[nodiscard]] std::string agentUrl() const;
  [[nodiscard]] std::string caFile() const;
  [[nodiscard]] const std::string& adminToken() const { return adminToken_; }
  [[nodiscard]] const std::string& dataDir() const { return options_.dataDir; }

  // Queues a job; returns its id. Fails for an unknown session, or a script or profile that is
  // not valid UTF-8 (JSON could not carry it to the agent unchanged).
  [[nodiscard]] Result<std::string> enqueue(JobSpec job);
  // The job document as it will be (or was) sent.
  [[nodiscard]] static Json jobDocument(const JobSpec& job) { return devserver::jobDocument(job); }

  // Stored events in arrival order: all of them, or those of one job.
  [[nodiscard]] std::vector<Json> events() const;
  [[nodiscard]] std::vector<Json> jobEvents(std::string_view jobId) const;
  [[nodiscard]] std::vector<SessionInfo> sessions() const;
  [[nodiscard]] std::vector<ArtifactInfo> artifacts() const;
  [[nodiscard]] std::vector<Exchange> exchanges() const;
  // Enrollment requests as they arrived (raw bodies).
  [[nodiscard]] std::vector<std::string> enrollmentBodies() const;
  // Polls being held right now (an agent that waits for work).
  [[nodiscard]] std::size_t heldPolls() const;

  // The next `count` requests of `route` that `match` accepts (all when none) misbehave as
  // `fault` says (see kRouteAnswer). Rules are tried in the order they were added.
  void injectFault(Route route, HttpReply fault, int count = 1,
                   std::function<bool(const HttpRequest&)> match = {});
  void clearFaults();

  // Waits until `condition` holds (checked at once and after every change of state), at most
  // `timeout`. `condition` runs without the server's lock held, so it may call the getters.
  bool waitFor(std::chrono::milliseconds timeout, const std::function<bool()>& condition) const;
  // The job's completed event, once it has arrived; std::nullopt at the time-out.
  [[nodiscard]] std::optional<Json> waitForCompleted(std::string_view jobId,
                                                     std::chrono::milliseconds timeout) const;

 private:
  struct Session {
    SessionInfo info;
    std::string token;
  };
  struct FaultRule {
    Route route;
    HttpReply fault;
    int remaining;
    std::function<bool(const HttpRequest&)> match;
  };

  explicit DevServer(Options options) : options_(std::move(options)), storage_(options_.dataDir) {}

  // dev_server.cpp: every request, through the fault rules to its route.
  HttpReply handle(HttpRequest& req);
  HttpReply route(Route route, HttpRequest& req);
  // The fault rule that takes the request, if any (counted down); under mu_.
  std::optional<HttpReply> takeFault(Route route, const HttpRequest& req);
  // agent_api.cpp: the four exchanges of the agent.
  HttpReply enroll(HttpRequest& req);
  HttpReply poll(HttpRequest& req);
  HttpReply event(HttpRequest& req);
  HttpReply artifact(HttpRequest& req);
  // admin_api.cpp: the admin API.
  HttpReply admin(HttpRequest& req);
  HttpReply adminEnqueue(HttpRequest& req);
  // The session whose bearer token the request carries; null when none matches.
  Session* authenticate(const HttpRequest& req);
  void changed();  // under mu_: wakes waiters
  void print(const std::string& line);
  void appendLine(std::string_view file, const std::string& line);

  Options options_;
  Storage storage_;
  int port_ = 0;
  std::string adminToken_;
  std::unique_ptr<HttpsServer> https_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::uint64_t version_ = 0;
  bool stopping_ = false;
  std::map<std::string, Session> sessions_;
  JobQueue jobs_;
  std::size_t heldPolls_ = 0;
  std::vector<Json> events_;
  std::vector<ArtifactInfo> artifacts_;
  std::vector<Exchange> exchanges_;
  std::vector<std::string> enrollments_;
  std::vector<FaultRule> faults_;
  std::mutex consoleMu_;
};

}  // namespace ostrel::devserver
