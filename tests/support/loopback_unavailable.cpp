// The Windows build has no loopback HTTPS server (it needs OpenSSL). These definitions let tests
// that use it compile there; HttpsServer::available() is false, so those tests skip.
#include <cstdlib>

#include "tests/support/https_server.h"
#include "tests/support/proxy_recorder.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_routes.h"

namespace ostrel::test {

Reply gzipReply(int status, std::string_view plain) {
  return Reply::text(status, std::string(plain));
}

bool HttpsServer::available() { return false; }
HttpsServer::HttpsServer() = default;
HttpsServer::HttpsServer(const std::string&, const std::string&, bool) {}
HttpsServer::~HttpsServer() = default;
void HttpsServer::StopCore::operator()(devserver::HttpsServer*) const {}
void HttpsServer::on(std::string, std::string, Handler) {}
std::string HttpsServer::url(std::string_view path) const { return std::string(path); }
std::vector<RecordedRequest> HttpsServer::requests() const { return {}; }
bool HttpsServer::waitForRequests(std::size_t, std::chrono::milliseconds) const { return false; }
std::uint64_t HttpsServer::connections() const { return 0; }

bool ProxyRecorder::available() { return false; }
ProxyRecorder::ProxyRecorder(Kind kind) : kind_(kind) {}
ProxyRecorder::~ProxyRecorder() = default;
std::vector<std::string> ProxyRecorder::heads() const { return {}; }
void ProxyRecorder::setPac(std::string) {}

Reply routeByPath(const RecordedRequest&) { return Reply::text(404, "not found"); }

TestCa TestCa::generate(std::string_view) { std::abort(); }
Pem TestCa::issueServer(const std::vector<std::string>&, const std::vector<std::string>&) const {
  std::abort();
}
std::string TestCa::certificateDer() const { std::abort(); }
bool writePemFile(const std::string&, std::string_view) { return false; }
const TestPki& testPki() {
  static const TestPki empty;
  return empty;
}
void trustTestCa() {}

}  // namespace ostrel::test
