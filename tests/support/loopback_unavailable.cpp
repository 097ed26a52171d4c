// The Windows build has no loopback HTTPS server (it needs OpenSSL). These definitions let tests
// that use it compile there; HttpsServer::available() is false, so those tests skip.
#include <cstdlib>

#include "tests/support/https_server.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_routes.h"

namespace ostrel::test {

struct HttpsServer::SslContext {};
struct HttpsServer::Connection {};

std::string RecordedRequest::header(std::string_view) const { return ""; }
std::size_t RecordedRequest::headerCount(std::string_view) const { return 0; }

Reply Reply::text(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}
Reply Reply::gzip(int status, std::string_view plain) { return text(status, std::string(plain)); }
Reply Reply::redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

bool HttpsServer::available() { return false; }
HttpsServer::HttpsServer() = default;
HttpsServer::HttpsServer(const std::string&, const std::string&) {}
HttpsServer::~HttpsServer() = default;
void HttpsServer::on(std::string, std::string, Handler) {}
std::string HttpsServer::url(std::string_view path) const { return std::string(path); }
std::vector<RecordedRequest> HttpsServer::requests() const { return {}; }
bool HttpsServer::waitForRequests(std::size_t, std::chrono::milliseconds) const { return false; }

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
