#include "tests/support/test_routes.h"

#include "base/text.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ostrel::test {
namespace {

bool hasPrefix(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

long tail(const std::string& path, std::string_view prefix) {
  return std::strtol(path.c_str() + prefix.size(), nullptr, 10);
}

Reply echo(const RecordedRequest& req) {
  nlohmann::json headers = nlohmann::json::array();
  for (const auto& [k, v] : req.headers) headers.push_back({k, v});
  nlohmann::json doc = {{"method", req.method},
                        {"target", req.target},
                        {"headers", headers},
                        {"body", req.body},
                        {"connection", req.connection}};
  Reply r = Reply::text(200, doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

// What the /outage/ routes saw, by name: the bodies taken, in order, and the refusals.
struct OutageRecord {
  std::map<std::string, long> seen;  // requests per full path
  std::vector<std::string> taken;
  int refused = 0;
};

std::mutex outageMu;
std::map<std::string, OutageRecord> outages;

// /outage/F/N/NAME
Reply outage(const RecordedRequest& req) {
  const std::string& p = req.path;
  std::size_t a = std::string_view("/outage/").size();
  std::size_t b = p.find('/', a);
  std::size_t c = b == std::string::npos ? b : p.find('/', b + 1);
  if (c == std::string::npos) return Reply::text(404, "not found");
  long from = std::strtol(p.c_str() + a, nullptr, 10);
  long count = std::strtol(p.c_str() + b + 1, nullptr, 10);
  std::lock_guard lock(outageMu);
  OutageRecord& record = outages[p.substr(c + 1)];
  long n = ++record.seen[p];
  if (req.body.find("refuse me") != std::string::npos) {
    ++record.refused;
    return Reply::text(422, "refused");
  }
  if (n >= from && n < from + count) {
    if ((n - from) % 2 == 0) return Reply::text(503, "down");
    Reply dropped;
    dropped.fault = Reply::Fault::Drop;
    return dropped;
  }
  record.taken.push_back(req.body);
  return Reply::text(204, "");
}

Reply taken(const std::string& name) {
  std::lock_guard lock(outageMu);
  const OutageRecord& record = outages[name];
  nlohmann::json doc = {{"bodies", record.taken}, {"refused", record.refused}};
  return Reply::text(200, doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

namespace {

Reply answerByPath(const RecordedRequest& req) {
  const std::string& p = req.path;
  if (hasPrefix(p, "/status/")) {
    int status = static_cast<int>(tail(p, "/status/"));
    return Reply::text(status, "status " + std::to_string(status));
  }
  if (hasPrefix(p, "/retry-after/")) {
    Reply r = Reply::text(503, "busy");
    r.headers.emplace_back("Retry-After", p.substr(std::string_view("/retry-after/").size()));
    return r;
  }
  if (hasPrefix(p, "/outage/")) return outage(req);
  if (hasPrefix(p, "/taken/")) return taken(p.substr(std::string_view("/taken/").size()));
  if (p == "/echo") return echo(req);
  if (hasPrefix(p, "/delay/")) {
    Reply r = Reply::text(200, "delayed");
    r.delay = std::chrono::seconds(tail(p, "/delay/"));
    return r;
  }
  if (hasPrefix(p, "/slow/")) {
    Reply r = Reply::text(200, std::string(static_cast<std::size_t>(tail(p, "/slow/")), 'x'));
    r.pieceSize = 1000;
    r.pieceDelay = std::chrono::milliseconds(200);
    return r;
  }
  if (p == "/trickle-head") {
    Reply r = Reply::text(200, "trickled");
    r.headByteDelay = std::chrono::seconds(1);
    return r;
  }
  if (hasPrefix(p, "/trickle-body/")) {
    Reply r =
        Reply::text(200, std::string(static_cast<std::size_t>(tail(p, "/trickle-body/")), 'x'));
    r.pieceSize = 1;
    r.pieceDelay = std::chrono::seconds(1);
    return r;
  }
  if (p == "/truncate") {
    Reply r = Reply::text(200, std::string(100, 't'));
    r.fault = Reply::Fault::Truncate;
    r.sendBytes = 10;
    return r;
  }
  if (p == "/drop") {
    Reply r;
    r.fault = Reply::Fault::Drop;
    return r;
  }
  for (std::string_view kind : {"/redirect/", "/redirect307/"}) {
    if (hasPrefix(p, kind)) {
      long n = tail(p, kind);
      if (n <= 0) return echo(req);
      return Reply::redirect(kind == "/redirect/" ? 302 : 307,
                             std::string(kind) + std::to_string(n - 1));
    }
  }
  if (p == "/gzip") {
    // Compressed only for a client that asks for it, as a server would.
    if (req.header("Accept-Encoding").find("gzip") == std::string::npos) {
      return Reply::text(200, kGzipText);
    }
    return gzipReply(200, kGzipText);
  }
  if (hasPrefix(p, "/big/")) {
    return Reply::text(200, std::string(static_cast<std::size_t>(tail(p, "/big/")), 'x'));
  }
  return Reply::text(404, "not found");
}

}  // namespace

Reply routeByPath(const RecordedRequest& req) {
  Reply reply = answerByPath(req);
  // What came through the tunnelling test proxy is not kept alive: a client's connection pool
  // must not carry the next test's request through an earlier test's tunnel.
  for (const auto& [name, value] : req.headers) {
    if (text::equalFoldAscii(name, "Host") && value.starts_with("proxied.test")) {
      reply.close = true;
    }
  }
  return reply;
}

}  // namespace ostrel::test
