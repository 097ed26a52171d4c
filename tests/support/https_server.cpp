#include "tests/support/https_server.h"

#include <zlib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "devserver/https_server.h"
#include "tests/support/test_ca.h"

namespace ostrel::test {
namespace {

// The largest request body recorded: far above anything a test or benchmark sends, yet a bound.
constexpr std::size_t kMaxBody = std::size_t{256} << 20;

std::string readPem(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "test server: cannot read %s\n", path.c_str());
    std::abort();
  }
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

Reply gzipReply(int status, std::string_view plain) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    std::abort();
  }
  std::string out(deflateBound(&z, plain.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  Reply r = Reply::text(status, std::move(out));
  r.headers.emplace_back("Content-Encoding", "gzip");
  return r;
}

bool HttpsServer::available() { return true; }

HttpsServer::HttpsServer() : HttpsServer(testPki().serverCertFile, testPki().serverKeyFile) {}

HttpsServer::HttpsServer(const std::string& certFile, const std::string& keyFile,
                         bool askClientCertificate) {
  // A client that goes away mid-answer must not end the test program.
  std::signal(SIGPIPE, SIG_IGN);
  core_.reset(new devserver::HttpsServer(
      readPem(certFile), readPem(keyFile),
      [this](devserver::HttpRequest& req) { return record(req); },
      [](const devserver::HttpRequest&) { return kMaxBody; }));
  if (askClientCertificate) core_->askForClientCertificate();
  auto port = core_->start("127.0.0.1", 0);
  if (!port) {
    std::fprintf(stderr, "test server: %s (%s / %s)\n", port.error().text.c_str(), certFile.c_str(),
                 keyFile.c_str());
    std::abort();
  }
  port_ = *port;
}

HttpsServer::~HttpsServer() { core_.reset(); }

void HttpsServer::StopCore::operator()(devserver::HttpsServer* core) const {
  core->stop();
  delete core;
}

void HttpsServer::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mu_);
  for (auto& r : routes_) {
    if (r.method == method && r.path == path) {
      r.handler = std::move(handler);
      return;
    }
  }
  routes_.push_back(Route{std::move(method), std::move(path), std::move(handler)});
}

std::string HttpsServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::uint64_t HttpsServer::connections() const { return core_->connectionsAccepted(); }

std::vector<RecordedRequest> HttpsServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool HttpsServer::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

Reply HttpsServer::record(const RecordedRequest& request) {
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
  }
  cv_.notify_all();
  return dispatch(request);
}

Reply HttpsServer::dispatch(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    // An exact path wins over "*"; among equals the later registration.
    int best = 0;
    for (const auto& r : routes_) {
      if (r.method != "*" && r.method != request.method) continue;
      int rank = r.path == request.path ? 2 : r.path == "*" ? 1 : 0;
      if (rank > 0 && rank >= best) {
        best = rank;
        handler = r.handler;
      }
    }
  }
  if (!handler) return Reply::text(404, "not found");
  return handler(request);
}

}  // namespace ostrel::test
