// ostrel-testserver: the loopback HTTPS test server as a program, for tests that run in another
// process (the Windows build's tests under Wine). What it answers is chosen by the request path:
//
//   /status/N       status N, body "status N"
//   /echo           200 and a JSON object: method, target, headers ([[name, value], ...]), body
//   /delay/N        waits N seconds, then 200 "delayed"
//   /slow/N         200 with N bytes of "x" sent in 1000-byte pieces 200 ms apart
//   /truncate       announces 100 bytes, sends 10 of them, then closes
//   /drop           closes the connection without answering
//   /redirect/N     302 to /redirect/N-1; /redirect/0 answers like /echo
//   /redirect307/N  the same with 307
//   /gzip           200 with a gzip-compressed text body, "Content-Encoding: gzip"
//   /big/N          200 with N bytes of "x"
//
// Usage: ostrel-testserver STATE_DIR
// Makes a fresh PKI, starts two servers (one with a certificate of the trusted test CA, one with a
// certificate of a CA nobody trusts), and writes into STATE_DIR: url, untrusted-url, ca.pem,
// untrusted-ca.pem, pid. Runs until SIGTERM or SIGINT.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/https_server.h"
#include "tests/support/test_ca.h"

using ostrel::test::HttpsServer;
using ostrel::test::RecordedRequest;
using ostrel::test::Reply;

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
                        {"body", req.body}};
  Reply r = Reply::text(200, doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

Reply answer(const RecordedRequest& req) {
  const std::string& p = req.path;
  if (hasPrefix(p, "/status/")) {
    int status = static_cast<int>(tail(p, "/status/"));
    return Reply::text(status, "status " + std::to_string(status));
  }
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
  if (p == "/gzip") return Reply::gzip(200, std::string(2000, 'z') + " decoded");
  if (hasPrefix(p, "/big/")) {
    return Reply::text(200, std::string(static_cast<std::size_t>(tail(p, "/big/")), 'x'));
  }
  return Reply::text(404, "not found");
}

bool writeState(const std::string& dir, const char* name, std::string_view text) {
  return ostrel::test::writePemFile(dir + "/" + name, text);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ostrel-testserver STATE_DIR\n");
    return 2;
  }
  std::string dir = argv[1];
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  const auto& pki = ostrel::test::testPki();
  HttpsServer trusted;
  HttpsServer untrusted(pki.untrustedServerCertFile, pki.untrustedServerKeyFile);
  for (HttpsServer* s : {&trusted, &untrusted}) {
    s->on("*", "*", [](const RecordedRequest& req) { return answer(req); });
  }

  std::string caPem, untrustedPem;
  {
    auto slurp = [](const std::string& path) {
      std::string out;
      if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        std::fclose(f);
      }
      return out;
    };
    caPem = slurp(pki.caFile);
    untrustedPem = slurp(pki.untrustedCaFile);
  }
  // url last: its presence tells the starter that everything is in place.
  if (!writeState(dir, "ca.pem", caPem) || !writeState(dir, "untrusted-ca.pem", untrustedPem) ||
      !writeState(dir, "pid", std::to_string(getpid()) + "\n") ||
      !writeState(dir, "untrusted-url", untrusted.url() + "\n") ||
      !writeState(dir, "url", trusted.url() + "\n")) {
    std::perror("ostrel-testserver: writing the state directory");
    return 1;
  }
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
