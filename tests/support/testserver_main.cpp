// ostrel-testserver: the loopback HTTPS test server as a program, for tests that run in another
// process (the Windows build's tests under Wine). It answers by request path as
// tests/support/test_routes.h describes.
//
// Usage: ostrel-testserver STATE_DIR
// Makes a fresh PKI, starts four servers (one with a certificate of the trusted test CA, one with
// a certificate of a CA nobody trusts, one with a trusted certificate for another name, one with
// the trusted certificate that asks for an optional client certificate) and a proxy that demands
// a log-on (proxy_recorder.h), and writes into STATE_DIR: url, untrusted-url, wrong-name-url,
// client-certificate-url, proxy-url, tunnel-proxy-url (a tunnelling proxy that also serves
// /proxy.pac), ca.pem, untrusted-ca.pem, pid. The trusted server answers /proxy-heads and
// /tunnel-proxy-heads with the request heads each proxy got, as a JSON array of texts. Runs until
// SIGTERM or SIGINT.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/https_server.h"
#include "tests/support/proxy_recorder.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_routes.h"

using ostrel::test::HttpsServer;
using ostrel::test::RecordedRequest;

namespace {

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
  ostrel::test::ProxyRecorder proxy;  // before the server whose route reads it
  ostrel::test::ProxyRecorder tunnel(ostrel::test::ProxyRecorder::Kind::Tunnel);
  tunnel.setPac(ostrel::test::pacFor(tunnel.port()));
  HttpsServer trusted;
  HttpsServer untrusted(pki.untrustedServerCertFile, pki.untrustedServerKeyFile);
  HttpsServer wrongName(pki.wrongNameServerCertFile, pki.wrongNameServerKeyFile);
  HttpsServer clientCertificate(pki.serverCertFile, pki.serverKeyFile, true);
  for (HttpsServer* s : {&trusted, &untrusted, &wrongName, &clientCertificate}) {
    s->on("*", "*", [](const RecordedRequest& req) { return ostrel::test::routeByPath(req); });
  }
  trusted.on("GET", "/proxy-heads", [&](const RecordedRequest&) {
    return ostrel::test::Reply::text(
        200, nlohmann::json(proxy.heads())
                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  });

  trusted.on("GET", "/tunnel-proxy-heads", [&](const RecordedRequest&) {
    return ostrel::test::Reply::text(
        200, nlohmann::json(tunnel.heads())
                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  });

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
      !writeState(dir, "wrong-name-url", wrongName.url() + "\n") ||
      !writeState(dir, "client-certificate-url", clientCertificate.url() + "\n") ||
      !writeState(dir, "proxy-url", "http://127.0.0.1:" + std::to_string(proxy.port()) + "\n") ||
      !writeState(dir, "tunnel-proxy-url",
                  "http://127.0.0.1:" + std::to_string(tunnel.port()) + "\n") ||
      !writeState(dir, "url", trusted.url() + "\n")) {
    std::perror("ostrel-testserver: writing the state directory");
    return 1;
  }
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
