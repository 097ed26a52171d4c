#include "platform/http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>

#include "base/base64.h"
#include "base/url.h"
#include "platform/host.h"
#include "tests/support/https_server.h"
#include "tests/support/proxy_recorder.h"
#include "tests/support/standins.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_routes.h"

#ifdef _WIN32
#include <windows.h>
#include <winhttp.h>

#include "tests/wine/connection_settings.h"
#endif

#ifndef _WIN32
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <string_view>

// A name resolver the tests hold: a name ending in ".held.test" waits until the test lets it go
// (at most 30 seconds, so that a broken client cannot hang the run) and then is not found; every
// other name goes to the system's resolver. libcurl's resolver thread calls getaddrinfo through
// the dynamic linker, which finds this definition in the program before the C library's.
namespace held_resolver {
std::mutex mu;
std::condition_variable cv;
int started = 0;
int returned = 0;
bool released = false;
}  // namespace held_resolver

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** result) {
  using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  if (node == nullptr || !std::string_view(node).ends_with(".held.test")) {
    return real(node, service, hints, result);
  }
  namespace h = held_resolver;
  std::unique_lock lock(h::mu);
  ++h::started;
  h::cv.notify_all();
  h::cv.wait_for(lock, std::chrono::seconds(30), [] { return h::released; });
  ++h::returned;
  h::cv.notify_all();
  return EAI_NONAME;
}
#endif

namespace ostrel::platform {
namespace {

using namespace std::chrono_literals;

struct Servers {
  std::string trusted;            // certificate from the trusted test CA
  std::string untrusted;          // certificate from a CA nobody trusts
  std::string wrongName;          // trusted certificate for another name
  std::string clientCertificate;  // trusted certificate; asks for an optional client certificate
  std::string proxy;              // "http://127.0.0.1:PORT", a proxy that demands a log-on
  test::ProxyRecorder* recorder = nullptr;  // that proxy, when it runs in this process
  std::string tunnel;  // "http://127.0.0.1:PORT", a proxy that tunnels to the loopback servers
  test::ProxyRecorder* tunnelRecorder = nullptr;
};

std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Where the requests go: an in-process server where it can run (Linux), else the standalone test
// server that the Windows lane starts, whose addresses are in OSTREL_TESTSERVER_DIR. Both answer
// by path (tests/support/test_routes.h).
const Servers& servers() {
  static const Servers s = [] {
    Servers out;
    if (test::HttpsServer::available()) {
      test::trustTestCa();
      const auto& pki = test::testPki();
      auto* trusted = new test::HttpsServer();
      auto* untrusted =
          new test::HttpsServer(pki.untrustedServerCertFile, pki.untrustedServerKeyFile);
      auto* wrongName =
          new test::HttpsServer(pki.wrongNameServerCertFile, pki.wrongNameServerKeyFile);
      auto* clientCertificate = new test::HttpsServer(pki.serverCertFile, pki.serverKeyFile, true);
      for (auto* server : {trusted, untrusted, wrongName, clientCertificate}) {
        server->on("*", "*", test::routeByPath);
      }
      out.trusted = trusted->url();
      out.clientCertificate = clientCertificate->url();
      out.untrusted = untrusted->url();
      out.wrongName = wrongName->url();
      out.recorder = new test::ProxyRecorder();
      out.proxy = "http://127.0.0.1:" + std::to_string(out.recorder->port());
      out.tunnelRecorder = new test::ProxyRecorder(test::ProxyRecorder::Kind::Tunnel);
      out.tunnelRecorder->setPac(test::pacFor(out.tunnelRecorder->port()));
      out.tunnel = "http://127.0.0.1:" + std::to_string(out.tunnelRecorder->port());
    } else if (auto dir = getEnv("OSTREL_TESTSERVER_DIR")) {
      out.trusted = firstLine(*dir + "/url");
      out.untrusted = firstLine(*dir + "/untrusted-url");
      out.wrongName = firstLine(*dir + "/wrong-name-url");
      out.clientCertificate = firstLine(*dir + "/client-certificate-url");
      out.proxy = firstLine(*dir + "/proxy-url");
      out.tunnel = firstLine(*dir + "/tunnel-proxy-url");
    }
    return out;
  }();
  return s;
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(servers().trusted.empty())
        << "no test server: on Windows, run under the lane (OSTREL_TESTSERVER_DIR)";
  }

  static HttpClient& client() {
    static HttpClient* c = (servers(), new HttpClient());
    return *c;
  }

  static Result<HttpResponse> get(const std::string& url, std::size_t limit = 1 << 20,
                                  std::chrono::milliseconds timeout = 20s,
                                  bool discardSuccessBody = false) {
    HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.headers = {{"User-Agent", "test-agent/1"}};
    request.discardSuccessBody = discardSuccessBody;
    return client().send(request, std::chrono::steady_clock::now() + timeout, limit);
  }

  static std::string url(std::string_view path) { return servers().trusted + std::string(path); }

  // The request heads the test proxy got so far: from the in-process one, or from the test server
  // that runs it for the Windows lane.
  static std::vector<std::string> proxyHeads(bool tunnel = false) {
    if (!tunnel && servers().recorder != nullptr) return servers().recorder->heads();
    if (tunnel && servers().tunnelRecorder != nullptr) return servers().tunnelRecorder->heads();
    std::vector<std::string> heads;
    auto answer = get(servers().trusted + (tunnel ? "/tunnel-proxy-heads" : "/proxy-heads"));
    if (!answer || answer->status != 200) return heads;
    auto doc = nlohmann::json::parse(answer->body, nullptr, false);
    if (doc.is_array()) {
      for (const auto& h : doc) heads.push_back(h.get<std::string>());
    }
    return heads;
  }
};

nlohmann::json parseEcho(const HttpResponse& response) {
  auto doc = nlohmann::json::parse(response.body, nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << response.body;
  return doc;
}

std::map<std::string, std::vector<std::string>> headersByLowerName(const nlohmann::json& echo) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& h : echo["headers"]) {
    std::string name = h[0].get<std::string>();
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    out[name].push_back(h[1].get<std::string>());
  }
  return out;
}

TEST_F(HttpClientTest, PostCarriesExactlyTheCallersHeadersAndTheBody) {
  const std::string body = R"({"a":"<b>","n":1})";
  HttpRequest request;
  request.method = "POST";
  request.url = url("/echo");
  request.headers = {{"User-Agent", "Nuvik-OstrelAgent/0.3.0"},
                     {"Content-Type", "application/json"},
                     {"Authorization", "Bearer tok"}};
  request.body = body;
  auto response = client().send(request, std::chrono::steady_clock::now() + 20s, 1 << 20);
  ASSERT_TRUE(response) << response.error().text;
  ASSERT_EQ(response->status, 200);
  auto echo = parseEcho(*response);
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["target"], "/echo");
  EXPECT_EQ(echo["body"], body);

  auto headers = headersByLowerName(echo);
  std::set<std::string> names;
  for (const auto& [name, values] : headers) {
    names.insert(name);
    EXPECT_EQ(values.size(), 1u) << name;
  }
  // What the client may add on its own: Host, the length, the compressions it decodes, and
  // (WinHTTP) its connection management.
  names.erase("host");
  names.erase("accept-encoding");
  if (headers.count("connection")) {
    EXPECT_EQ(headers["connection"], std::vector<std::string>{"Keep-Alive"});
    names.erase("connection");
  }
  EXPECT_EQ(names, (std::set<std::string>{"authorization", "content-length", "content-type",
                                          "user-agent"}));
  EXPECT_EQ(headers["user-agent"], std::vector<std::string>{"Nuvik-OstrelAgent/0.3.0"});
  EXPECT_EQ(headers["content-type"], std::vector<std::string>{"application/json"});
  EXPECT_EQ(headers["authorization"], std::vector<std::string>{"Bearer tok"});
  EXPECT_EQ(headers["content-length"], std::vector<std::string>{std::to_string(body.size())});
}

TEST_F(HttpClientTest, GetHasNoContentTypeAcceptOrExpect) {
  auto response = get(url("/echo?a=1&b=%2F"));
  ASSERT_TRUE(response) << response.error().text;
  auto echo = parseEcho(*response);
  EXPECT_EQ(echo["method"], "GET");
  EXPECT_EQ(echo["target"], "/echo?a=1&b=%2F");  // sent as given
  auto headers = headersByLowerName(echo);
  for (const char* absent : {"content-type", "accept", "expect", "authorization", "cookie"}) {
    EXPECT_EQ(headers.count(absent), 0u) << absent;
  }
  EXPECT_EQ(headers["user-agent"], std::vector<std::string>{"test-agent/1"});
}

TEST_F(HttpClientTest, ReportsOneHopWithoutFollowingRedirects) {
  struct Case {
    std::string path;
    int status;
    std::string location;
    std::string body;
    std::string retryAfter = "";
  };
  const Case cases[] = {
      {"/status/201", 201, "", "status 201"},       {"/status/204", 204, "", ""},
      {"/status/404", 404, "", "status 404"},       {"/status/500", 500, "", "status 500"},
      {"/redirect/3", 302, "/redirect/2", ""},      {"/redirect307/1", 307, "/redirect307/0", ""},
      {"/retry-after/120", 503, "", "busy", "120"},
  };
  for (const auto& c : cases) {
    auto response = get(url(c.path));
    ASSERT_TRUE(response) << c.path << ": " << response.error().text;
    EXPECT_EQ(response->status, c.status) << c.path;
    EXPECT_EQ(response->location, c.location) << c.path;
    EXPECT_EQ(response->retryAfter, c.retryAfter) << c.path;
    EXPECT_EQ(response->body, c.body) << c.path;
    EXPECT_FALSE(response->bodyError) << c.path;
  }
}

TEST_F(HttpClientTest, BodyLimitCountsDecodedBytes) {
  struct Case {
    std::string path;
    std::size_t limit;
    bool discard;
    std::string body;
  };
  const Case cases[] = {
      {"/big/300000", 1000, false, std::string(1000, 'x')},
      {"/big/1000", 1000, false, std::string(1000, 'x')},
      {"/big/5", 0, false, ""},
      {"/gzip", 1 << 20, false, test::kGzipText},
      {"/gzip", 100, false, std::string(100, 'z')},
      {"/big/5000", 1 << 20, true, ""},
      {"/status/404", 1 << 20, true, "status 404"},  // only a success body is discarded
  };
  for (const auto& c : cases) {
    auto response = get(url(c.path), c.limit, 20s, c.discard);
    ASSERT_TRUE(response) << c.path << ": " << response.error().text;
    EXPECT_EQ(response->body, c.body) << c.path << " limit " << c.limit;
    EXPECT_FALSE(response->bodyError) << c.path;
  }
}

TEST_F(HttpClientTest, ReadErrorAfterTheStatusLineKeepsTheAnswer) {
  auto truncated = get(url("/truncate"));
  ASSERT_TRUE(truncated) << truncated.error().text;
  EXPECT_EQ(truncated->status, 200);
  EXPECT_EQ(truncated->body, "tttttttttt");
  EXPECT_TRUE(truncated->bodyError);

  // The deadline strikes while the body trickles in (1000 bytes every 200 ms).
  auto slow = get(url("/slow/50000"), 1 << 20, 900ms);
  ASSERT_TRUE(slow) << slow.error().text;
  EXPECT_EQ(slow->status, 200);
  EXPECT_GT(slow->body.size(), 0u);
  EXPECT_LT(slow->body.size(), 50000u);
  ASSERT_TRUE(slow->bodyError);
  EXPECT_NE(slow->bodyError->text.find(url("/slow/50000")), std::string::npos)
      << slow->bodyError->text;
}

TEST_F(HttpClientTest, FailsWhenNoAnswerCame) {
  struct Case {
    std::string url;
    std::chrono::milliseconds timeout;
  };
  const Case cases[] = {
      {url("/delay/5"), 500ms},              // time-out before the status line
      {url("/drop"), 20s},                   // connection closed without an answer
      {servers().untrusted + "/echo", 20s},  // certificate from an untrusted CA
      {"https://127.0.0.1:1/echo", 20s},     // nothing listens
      {url("/echo"), -1ms},                  // deadline already passed
  };
  for (const auto& c : cases) {
    auto response = get(c.url, 1 << 20, c.timeout);
    ASSERT_FALSE(response) << c.url << " gave status " << response->status;
    EXPECT_TRUE(response.error().text.starts_with("Get \"" + c.url + "\": "))
        << response.error().text;
  }
}

// A certificate from an unknown authority or for another name is refused on every build. On
// Windows the text says it is a TLS failure, and why where WinHTTP tells: Wine refuses both in
// the handshake (a secure channel error) without the reasons Windows reports.
TEST_F(HttpClientTest, RefusedCertificateSaysWhy) {
  // The refused certificate names itself, so that a proxy inspecting TLS shows at once (on
  // Windows WinHTTP is asked for it, which Wine cannot show: see the README).
  struct Case {
    std::string url;
    std::string presented;  // Linux
  };
  const Case cases[] = {
      {servers().untrusted + "/echo",
       " (certificate presented: subject O = Ostrel Tests, CN = localhost; issuer O = Ostrel "
       "Tests, CN = Ostrel Untrusted CA)"},
      {servers().wrongName + "/echo",
       " (certificate presented: subject O = Ostrel Tests, CN = other.invalid; issuer O = Ostrel "
       "Tests, CN = Ostrel Test CA)"},
  };
  for (const Case& c : cases) {
    auto response = get(c.url);
    ASSERT_FALSE(response) << c.url << " gave status " << response->status;
#ifdef _WIN32
    EXPECT_TRUE(response.error().text.starts_with("Get \"" + c.url + "\": TLS failure: "))
        << response.error().text;
#else
    EXPECT_TRUE(response.error().text.ends_with(c.presented)) << response.error().text;
#endif
  }
}

// A server that asks for a client certificate it does not require (as a reverse proxy may) gets
// none and answers: on Windows after the request is sent again with "no certificate" where
// WinHTTP asks for one.
TEST_F(HttpClientTest, AnOptionalClientCertificateIsDeclined) {
  for (const std::string method : {"GET", "POST"}) {
    HttpRequest request;
    request.method = method;
    request.url = servers().clientCertificate + "/echo";
    request.body = method == "POST" ? "payload" : "";
    auto response = client().send(request, std::chrono::steady_clock::now() + 20s, 1 << 20);
    ASSERT_TRUE(response) << method << ": " << response.error().text;
    EXPECT_EQ(response->status, 200) << method;
    // The request that was answered carried its body.
    EXPECT_NE(response->body.find("\"body\":\"" + std::string(request.body) + "\""),
              std::string::npos)
        << response->body;
  }
}

// A stop gives a request up wherever it is: before it leaves, while the server holds it, while
// the body trickles in. Each case's server would answer in full long after the stop.
TEST_F(HttpClientTest, AStopGivesTheRequestUp) {
  struct Case {
    std::string path;
    bool stopBefore;  // requested before send, else from another task while it runs
  };
  const Case cases[] = {
      {"/echo", true},
      {"/delay/30", false},
      {"/trickle-body/100", false},
  };
  for (const auto& c : cases) {
    std::stop_source stop;
    if (c.stopBefore) stop.request_stop();
    HttpRequest request;
    request.method = "GET";
    request.url = url(c.path);
    request.stop = stop.get_token();
    std::thread stopper([&] {
      if (c.stopBefore) return;
      std::this_thread::sleep_for(300ms);  // most likely inside the request by then; either way
      stop.request_stop();                 // the request must fail
    });
    auto response = client().send(request, std::chrono::steady_clock::now() + 60s, 1 << 20);
    stopper.join();
    ASSERT_FALSE(response) << c.path << " gave status " << response->status;
    EXPECT_EQ(response.error().text, "Get \"" + url(c.path) + "\": " + std::string(kGivenUpText));
  }
  // The client serves the next request as before.
  auto after = get(url("/echo"));
  ASSERT_TRUE(after) << after.error().text;
  EXPECT_EQ(after->status, 200);
}

// The deadline bounds the whole exchange, however the server spreads its answer out: a status
// line and headers sent one byte a second (about 40 s in all) must not keep the request alive.
TEST_F(HttpClientTest, DeadlineHoldsAgainstATrickledAnswerHead) {
  auto start = std::chrono::steady_clock::now();
  auto response = get(url("/trickle-head"), 1 << 20, 2500ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(response) << "status " << response->status;
  EXPECT_TRUE(response.error().text.starts_with("Get \"" + url("/trickle-head") + "\": "))
      << response.error().text;
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 15s);  // well before the trickle ends
}

// An unwanted body that trickles in (one byte a second) is not waited for: the request returns
// at once and the next one goes out on a fresh connection.
TEST_F(HttpClientTest, DrainingASlowUnwantedBodyNeverDelaysTheNextRequest) {
  auto before = get(url("/echo"));
  ASSERT_TRUE(before) << before.error().text;
  auto start = std::chrono::steady_clock::now();
  auto slow = get(url("/trickle-body/200"), 1 << 20, 60s, true);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(slow) << slow.error().text;
  EXPECT_EQ(slow->status, 200);
  EXPECT_EQ(slow->body, "");
  EXPECT_FALSE(slow->bodyError);
  EXPECT_LT(took, 10s);  // the body alone takes 200 s
  auto after = get(url("/echo"));
  ASSERT_TRUE(after) << after.error().text;
  EXPECT_NE(parseEcho(*before)["connection"], parseEcho(*after)["connection"]);
}

TEST_F(HttpClientTest, ReusesConnectionsAndServesConcurrentCallers) {
  auto first = get(url("/echo"));
  auto second = get(url("/echo"));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(parseEcho(*first)["connection"], parseEcho(*second)["connection"]);

  // Error bodies drained below the limit and discarded success bodies keep the connection too.
  ASSERT_TRUE(get(url("/status/404")));
  ASSERT_TRUE(get(url("/big/2000"), 1 << 20, 20s, true));
  auto third = get(url("/echo"));
  ASSERT_TRUE(third);
  EXPECT_EQ(parseEcho(*first)["connection"], parseEcho(*third)["connection"]);

  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  std::vector<std::set<std::uint64_t>> used(4);  // the connections each thread's requests came on
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string path = "/echo?t=" + std::to_string(t) + "&i=" + std::to_string(i);
        auto r = get(url(path));
        if (!r || r->status != 200) continue;
        auto echo = parseEcho(*r);
        if (echo["target"] == path) ++ok;
        used[t].insert(echo["connection"].get<std::uint64_t>());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 40);
#ifndef _WIN32
  // libcurl: a connection serves one request at a time, so four callers at once need at most
  // four; each new thread after them rides one of those, warm.
  std::set<std::uint64_t> all{parseEcho(*first)["connection"].get<std::uint64_t>()};
  for (const auto& u : used) all.insert(u.begin(), u.end());
  EXPECT_LE(all.size(), 4u);
  for (int t = 0; t < 3; ++t) {
    std::optional<std::uint64_t> connection;
    std::thread([&] {
      auto r = get(url("/echo"));
      if (r) connection = parseEcho(*r)["connection"].get<std::uint64_t>();
    }).join();
    ASSERT_TRUE(connection) << t;
    EXPECT_TRUE(all.contains(*connection)) << "a new thread opened connection " << *connection;
  }
#endif
}

#ifndef _WIN32
// No connection of the client may reach a child process: each socket it opens towards a server
// is close-on-exec, on the calling thread and on a new one. (libcurl's own socket pairs are
// local; a child gets none of them, as it gets no descriptor above 2: process_test.)
TEST_F(HttpClientTest, ConnectionSocketsAreCloseOnExec) {
  ASSERT_TRUE(get(url("/echo")));
  std::thread([] { ASSERT_TRUE(get(url("/echo"))); }).join();
  std::thread other([] { ASSERT_TRUE(get(url("/echo"))); });
  other.join();
  int sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
    if (address.ss_family != AF_INET && address.ss_family != AF_INET6) continue;
    ++sockets;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
  }
  EXPECT_GT(sockets, 0);
}

// The deadline bounds a request while its host name is still being resolved: the request ends
// at its deadline, not when the resolver finally answers.
TEST_F(HttpClientTest, DeadlineHoldsWhileTheNameResolves) {
  namespace h = held_resolver;
  auto response = get("https://agent.held.test/echo", 1 << 20, 300ms);
  std::unique_lock lock(h::mu);
  // Had the client waited for the resolver, the resolver would have returned (after its 30 s
  // safety bound, as nobody released it).
  EXPECT_EQ(h::returned, 0) << "the request waited for the resolver";
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().text.starts_with("Get \"https://agent.held.test/echo\": "))
      << response.error().text;
  // Let the abandoned resolution end, so that nothing is left waiting after the test.
  EXPECT_TRUE(h::cv.wait_for(lock, 30s, [] { return h::started > 0; }));
  h::released = true;
  h::cv.notify_all();
  EXPECT_TRUE(h::cv.wait_for(lock, 30s, [] { return h::returned == h::started; }));
}
#endif

// --- proxy selection ---

std::map<std::string, std::string>* fakeEnvironment = nullptr;

std::optional<std::string> fakeGetenv(const char* name) {
  auto it = fakeEnvironment->find(name);
  if (it == fakeEnvironment->end()) return std::nullopt;
  return it->second;
}

// The proxy variables cleared (both spellings: on Windows they name one variable, lower case
// first), then HTTPS_PROXY set when given.
struct ProxyEnvironment {
  explicit ProxyEnvironment(std::optional<std::string> httpsProxy)
      : lower("https_proxy", std::nullopt),
        upper("HTTPS_PROXY", std::move(httpsProxy)),
        httpLower("http_proxy", std::nullopt),
        httpUpper("HTTP_PROXY", std::nullopt),
        noLower("no_proxy", std::nullopt),
        noUpper("NO_PROXY", std::nullopt) {}
  standins::ScopedEnv lower, upper, httpLower, httpUpper, noLower, noUpper;
};

// Credentials in the proxy address log on to the proxy (Basic, percent escapes decoded) and never
// appear in what the client reports.
TEST_F(HttpClientTest, ProxyCredentialsLogOnToTheProxy) {
  // Wine ignores a 407 answering a CONNECT: there the log-on is shown on plain HTTP, where the
  // proxy's own answer (403 to a log-on) comes back as the answer.
#ifdef _WIN32
  const std::string target = "http://proxied.test/echo";
  const char* variable = "HTTP_PROXY";
  const std::string line = "GET http://proxied.test";  // Wine adds the port
#else
  const std::string target = "https://proxied.test/echo";
  const char* variable = "HTTPS_PROXY";
  const std::string line = "CONNECT proxied.test:443 HTTP/1.1\r\n";
#endif
  ASSERT_FALSE(servers().proxy.empty());
  std::string address = servers().proxy;
  address.insert(address.find("://") + 3, "agent%40site:p%3Ass%25w@");
  std::size_t before = proxyHeads().size();
  Result<HttpResponse> response;
  {
    ProxyEnvironment env(std::nullopt);
    standins::ScopedEnv proxyVariable(variable, address);
    HttpClient proxied;  // reads the variables as it is made
    HttpRequest request;
    request.method = "GET";
    request.url = target;
    response = proxied.send(request, std::chrono::steady_clock::now() + 20s, 1 << 20);
  }
  if (response) {
    EXPECT_EQ(response->status, 403) << "the proxy never lets a request through";
  } else {
    for (const char* secret : {"p:ss", "p%3Ass", "%25w"}) {
      EXPECT_EQ(response.error().text.find(secret), std::string::npos) << response.error().text;
    }
  }
  auto heads = proxyHeads();
  ASSERT_GT(heads.size(), before);
  const std::string credentials =
      "Proxy-Authorization: Basic " + encodeBase64("agent@site:p:ss%w") + "\r\n";
  bool loggedOn = false;
  for (std::size_t i = before; i < heads.size(); ++i) {
    EXPECT_TRUE(heads[i].starts_with(line)) << heads[i];
    loggedOn = loggedOn || heads[i].find(credentials) != std::string::npos;
  }
  EXPECT_TRUE(loggedOn) << heads.back();
}

#ifndef _WIN32
// A proxy that answers every log-on with another 407 ends the request with words that say so;
// one that asks for a log-on the agent has none for says what to give it.
TEST_F(HttpClientTest, ProxyLogOnRefusedSaysSo) {
  test::ProxyRecorder refusing(test::ProxyRecorder::Kind::Refuse);
  const std::string proxy = "http://127.0.0.1:" + std::to_string(refusing.port());
  struct Case {
    std::string address;
    std::string text;
  };
  const Case cases[] = {
      {"http://u:secret@127.0.0.1:" + std::to_string(refusing.port()),
       "Get \"https://proxied.test/echo\": the proxy refused the log-on (407)"},
      {proxy,
       "Get \"https://proxied.test/echo\": the proxy asks for a log-on (407): give it as "
       "user:password@ in the proxy address"},
  };
  for (const Case& c : cases) {
    Result<HttpResponse> response;
    {
      ProxyEnvironment env(c.address);
      HttpClient proxied;
      HttpRequest request;
      request.method = "GET";
      request.url = "https://proxied.test/echo";
      response = proxied.send(request, std::chrono::steady_clock::now() + 20s, 1 << 20);
    }
    ASSERT_FALSE(response) << c.address;
    EXPECT_EQ(response.error().text, c.text);
  }
}

// A proxy that asks for NTLM gets it, with the user of the proxy address, on one connection; the
// password goes out neither in the clear nor as Basic, though the proxy offers Basic too.
TEST_F(HttpClientTest, ProxyNtlmLogOnUsesTheAddressesUser) {
  test::ProxyRecorder ntlm(test::ProxyRecorder::Kind::Ntlm);
  Result<HttpResponse> response;
  {
    ProxyEnvironment env("http://agent%40site:p%3Ass%25w@127.0.0.1:" + std::to_string(ntlm.port()));
    HttpClient proxied;
    HttpRequest request;
    request.method = "GET";
    request.url = "https://proxied.test/echo";
    response = proxied.send(request, std::chrono::steady_clock::now() + 20s, 1 << 20);
  }
  ASSERT_FALSE(response) << "the proxy never lets a request through";
  auto heads = ntlm.heads();
  ASSERT_EQ(heads.size(), 3u) << testing::PrintToString(heads);
  EXPECT_EQ(heads[0].find("Proxy-Authorization"), std::string::npos) << heads[0];
  EXPECT_NE(heads[1].find("Proxy-Authorization: NTLM "), std::string::npos) << heads[1];
  EXPECT_EQ(test::ProxyRecorder::ntlmUser(heads[2]), "agent@site") << heads[2];
  for (const auto& head : heads) {
    EXPECT_TRUE(head.starts_with("CONNECT proxied.test:443 ")) << head;
    EXPECT_EQ(head.find("Basic"), std::string::npos) << head;
    EXPECT_EQ(head.find("p:ss"), std::string::npos) << head;
  }
}
#endif

// --- which proxy carries a request ---

// The trusted test server under the name only the tunnelling proxy resolves.
std::string proxiedUrl(std::string_view path) {
  auto parsed = parseUrl(servers().trusted);
  return "https://proxied.test:" + std::to_string(parsed ? parsed->effectivePort() : 0) +
         std::string(path);
}

// "127.0.0.1:PORT" of a proxy address "http://127.0.0.1:PORT".
std::string hostPort(const std::string& proxy) { return proxy.substr(proxy.find("://") + 3); }

// The CONNECT lines the tunnelling proxy got since `before` heads.
std::vector<std::string> connectLines(const std::vector<std::string>& heads, std::size_t before) {
  std::vector<std::string> out;
  for (std::size_t i = before; i < heads.size(); ++i) {
    if (heads[i].starts_with("CONNECT ")) out.push_back(heads[i].substr(0, heads[i].find("\r\n")));
  }
  return out;
}

// A proxy written with a scheme and a trailing path, as users write it, carries the request: a
// CONNECT for the server's name reaches the proxy and the answer comes back through it.
TEST_F(HttpClientTest, EnvironmentProxyCarriesTheRequest) {
  ASSERT_FALSE(servers().tunnel.empty());
  std::size_t before = proxyHeads(true).size();
  const std::string target = proxiedUrl("/echo");
  Result<HttpResponse> response;
  ProxyUse use;
  {
    ProxyEnvironment env(servers().tunnel + "/");
    HttpClient proxied;
    use = proxied.proxyFor(target, std::chrono::steady_clock::now() + 20s);
    HttpRequest request;
    request.method = "GET";
    request.url = target;
    response = proxied.send(request, std::chrono::steady_clock::now() + 20s, 1 << 20);
  }
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(use.address, hostPort(servers().tunnel));
  EXPECT_EQ(use.source, "environment variable HTTPS_PROXY");
  auto connects = connectLines(proxyHeads(true), before);
  ASSERT_FALSE(connects.empty());
  EXPECT_TRUE(connects[0].starts_with("CONNECT proxied.test:")) << connects[0];
}

#ifdef _WIN32
std::wstring wideAscii(std::string_view s) { return std::wstring(s.begin(), s.end()); }

// The machine's WinHTTP proxy, set as `netsh winhttp set proxy` sets it, for the object's life.
class MachineProxy {
 public:
  MachineProxy(const std::string& proxy, const std::string& bypass) {
    std::wstring p = wideAscii(proxy), b = wideAscii(bypass);
    WINHTTP_PROXY_INFO info{WINHTTP_ACCESS_TYPE_NAMED_PROXY, p.data(),
                            bypass.empty() ? nullptr : b.data()};
    ok_ = WinHttpSetDefaultProxyConfiguration(&info);
  }
  ~MachineProxy() {
    WINHTTP_PROXY_INFO none{WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr};
    WinHttpSetDefaultProxyConfiguration(&none);
  }
  bool ok() const { return ok_; }

 private:
  BOOL ok_ = FALSE;
};

// The account's Internet Options, written where the system keeps them (the binary value
// DefaultConnectionSettings), for the object's life: a manual proxy with its bypass list, or a
// configuration script.
class UserProxySettings {
 public:
  UserProxySettings(const std::string& proxy, const std::string& bypass, const std::string& script)
      : bytes_(test::defaultConnectionSettings(proxy, bypass, script)) {
    ok_ = RegCreateKeyExW(HKEY_CURRENT_USER, test::kConnectionsKey, 0, nullptr, 0, KEY_SET_VALUE,
                          nullptr, &key_, nullptr) == ERROR_SUCCESS &&
          RegSetValueExW(key_, L"DefaultConnectionSettings", 0, REG_BINARY, bytes_.data(),
                         static_cast<DWORD>(bytes_.size())) == ERROR_SUCCESS;
  }
  ~UserProxySettings() {
    if (key_) {
      RegDeleteValueW(key_, L"DefaultConnectionSettings");
      RegCloseKey(key_);
    }
  }
  bool ok() const { return ok_; }

 private:
  std::vector<std::uint8_t> bytes_;
  HKEY key_ = nullptr;
  bool ok_ = false;
};

// Sends a GET of `url` through `client` and returns the CONNECT lines the tunnelling proxy got.
std::vector<std::string> connectsFor(HttpClient& client, const std::string& url,
                                     std::vector<std::string> (*heads)(bool)) {
  std::size_t before = heads(true).size();
  HttpRequest request;
  request.method = "GET";
  request.url = url;
  auto response = client.send(request, std::chrono::steady_clock::now() + 20s, 1 << 20);
  EXPECT_TRUE(response) << url << ": " << response.error().text;
  if (response) {
    EXPECT_EQ(response->status, 200) << url;
  }
  return connectLines(heads(true), before);
}

// The machine's WinHTTP proxy carries a request; its bypass list, and loopback always, go direct.
TEST_F(HttpClientTest, MachineProxyCarriesTheRequestAndItsBypassListGoesDirect) {
  ProxyEnvironment env(std::nullopt);
  MachineProxy machine(hostPort(servers().tunnel), "<local>;*.example");
  ASSERT_TRUE(machine.ok()) << GetLastError();
  HttpClient client;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  ProxyUse proxied = client.proxyFor(proxiedUrl("/echo"), deadline);
  EXPECT_EQ(proxied.address, hostPort(servers().tunnel));
  EXPECT_EQ(proxied.source, "machine WinHTTP proxy");
  for (const char* bypassed : {"https://intranet/", "https://a.example/", "https://127.0.0.1/"}) {
    EXPECT_EQ(client.proxyFor(bypassed, deadline).address, "") << bypassed;
  }
  EXPECT_EQ(connectsFor(client, proxiedUrl("/echo"), &proxyHeads).size(), 1u);
  EXPECT_TRUE(connectsFor(client, url("/echo"), &proxyHeads).empty());
}

// A configuration script named in Internet Options, served from 127.0.0.1, chooses the proxy per
// server: proxied.test through the proxy, localhost direct.
TEST_F(HttpClientTest, ConfigurationScriptChoosesTheProxy) {
  ProxyEnvironment env(std::nullopt);
  UserProxySettings user("", "", servers().tunnel + "/proxy.pac");
  ASSERT_TRUE(user.ok());
  HttpClient client;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  ProxyUse proxied = client.proxyFor(proxiedUrl("/echo"), deadline);
  EXPECT_EQ(proxied.address, hostPort(servers().tunnel)) << proxied.note;
  EXPECT_EQ(proxied.source,
            "configuration script " + servers().tunnel + "/proxy.pac (Internet Options)");
  EXPECT_EQ(client.proxyFor(url("/echo"), deadline).address, "");
  EXPECT_EQ(connectsFor(client, proxiedUrl("/echo"), &proxyHeads).size(), 1u);
  EXPECT_TRUE(connectsFor(client, url("/echo"), &proxyHeads).empty());
}

// A service asks the machine's WinHTTP proxy first, a console program its account's Internet
// Options; the environment variable comes before both.
TEST_F(HttpClientTest, ProxySourcesAreAskedInTheirOrder) {
  MachineProxy machine("machine.invalid:3128", "");
  UserProxySettings user("user.invalid:8080", "<local>", "");
  ASSERT_TRUE(machine.ok() && user.ok());
  auto deadline = std::chrono::steady_clock::now() + 20s;
  const std::string target = proxiedUrl("/");
  {
    ProxyEnvironment env(std::nullopt);
    HttpClient console(ProxyOrder::Console);
    HttpClient service(ProxyOrder::Service);
    EXPECT_EQ(console.proxyFor(target, deadline),
              (ProxyUse{"user.invalid:8080", "Internet Options", ""}));
    EXPECT_EQ(service.proxyFor(target, deadline),
              (ProxyUse{"machine.invalid:3128", "machine WinHTTP proxy", ""}));
  }
  ProxyEnvironment env("http://env.invalid:1080/");
  HttpClient service(ProxyOrder::Service);
  EXPECT_EQ(service.proxyFor(target, deadline),
            (ProxyUse{"env.invalid:1080", "environment variable HTTPS_PROXY", ""}));
}

// With nothing set (automatic detection finds nothing under Wine) a request goes direct.
TEST_F(HttpClientTest, NothingSetGoesDirect) {
  ProxyEnvironment env(std::nullopt);
  HttpClient client;
  ProxyUse use = client.proxyFor(url("/echo"), std::chrono::steady_clock::now() + 20s);
  EXPECT_EQ(use.address, "");
  EXPECT_EQ(use.source, "");
  EXPECT_TRUE(connectsFor(client, url("/echo"), &proxyHeads).empty());
}
#endif

TEST(SplitProxyCredentials, TakesTheLogOnOutOfTheAddress) {
  struct Case {
    std::string proxy;
    ProxyEndpoint want;
  };
  const Case cases[] = {
      {"http://p:3128", {"http://p:3128", "", ""}},
      {"", {"", "", ""}},
      {"http://u:pw@p:3128", {"http://p:3128", "u", "pw"}},
      {"http://u@p", {"http://p", "u", ""}},
      {"http://u:@p", {"http://p", "u", ""}},
      {"http://a%40b:c%3Ad%25@p:8080/", {"http://p:8080/", "a@b", "c:d%"}},
      {"http://u:p@ss@p", {"http://p", "u", "p@ss"}},  // the last "@" ends the log-on
      {"http://u:50%@p", {"http://p", "u", "50%"}},    // a stray "%" stays
      {"http://p/a@b", {"http://p/a@b", "", ""}},      // an "@" after the host is no log-on
  };
  for (const auto& c : cases) {
    ProxyEndpoint got = splitProxyCredentials(c.proxy);
    EXPECT_EQ(got.url, c.want.url) << c.proxy;
    EXPECT_EQ(got.username, c.want.username) << c.proxy;
    EXPECT_EQ(got.password, c.want.password) << c.proxy;
  }
}

TEST(ProxySettings, FollowTheStandardVariables) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string url;
    std::string proxy;
  };
  const Case cases[] = {
      {{}, "https://example.com/x", ""},
      {{{"HTTPS_PROXY", "http://p:3128"}}, "https://example.com/x", "http://p:3128"},
      {{{"https_proxy", "p:3128"}}, "https://example.com/x", "http://p:3128"},
      {{{"HTTPS_PROXY", "https://up"}, {"https_proxy", "http://low"}},
       "https://a.b/",
       "https://up"},
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "http://low"}}, "https://a.b/", "http://low"},
      {{{"HTTP_PROXY", "http://p"}}, "https://example.com/", ""},
      {{{"HTTPS_PROXY", "http://p"}}, "http://example.com/", ""},
      {{{"HTTP_PROXY", "http://p"}}, "http://example.com/", "http://p"},
      {{{"http_proxy", "socks5://s:1080"}}, "http://example.com/", "socks5://s:1080"},
      // Loopback is never proxied.
      {{{"HTTPS_PROXY", "http://p"}}, "https://localhost:8443/", ""},
      {{{"HTTPS_PROXY", "http://p"}}, "https://127.0.0.1/", ""},
      {{{"HTTPS_PROXY", "http://p"}}, "https://127.9.9.9/", ""},
      {{{"HTTPS_PROXY", "http://p"}}, "https://[::1]/", ""},
      // NO_PROXY, either case.
      {{{"HTTPS_PROXY", "http://p"}, {"NO_PROXY", "*"}}, "https://example.com/", ""},
      {{{"HTTPS_PROXY", "http://p"}, {"no_proxy", "example.com"}}, "https://example.com/", ""},
      {{{"HTTPS_PROXY", "http://p"}, {"NO_PROXY", "example.com"}}, "https://a.example.com/", ""},
      {{{"HTTPS_PROXY", "http://p"}, {"NO_PROXY", "example.com"}},
       "https://badexample.com/",
       "http://p"},
      {{{"HTTPS_PROXY", "http://p"}, {"NO_PROXY", ".example.com"}},
       "https://example.com/",
       "http://p"},
      {{{"HTTPS_PROXY", "http://p"}, {"NO_PROXY", ".example.com"}}, "https://a.example.com/", ""},
      {{{"HTTPS_PROXY", "http://p"}, {"NO_PROXY", "*.example.com"}}, "https://a.example.com/", ""},
      {{{"HTTPS_PROXY", "http://p"}, {"NO_PROXY", " other.org , EXAMPLE.com "}},
       "https://Example.COM/",
       ""},
      {{{"HTTPS_PROXY", "http://p"}, {"NO_PROXY", "example.com:8443"}},
       "https://example.com:8443/",
       ""},
      {{{"HTTPS_PROXY", "http://p"}, {"NO_PROXY", "example.com:8443"}},
       "https://example.com/",
       "http://p"},
      {{{"HTTPS_PROXY", "http://p"}, {"NO_PROXY", "example.com:443"}}, "https://example.com/", ""},
      {{{"HTTPS_PROXY", "http://p"}, {"NO_PROXY", "10.1.2.3"}}, "https://10.1.2.3/", ""},
      {{{"HTTPS_PROXY", "http://p"}, {"NO_PROXY", "10.1.2.3"}}, "https://10.1.2.4/", "http://p"},
      {{{"HTTPS_PROXY", "http://p"}, {"NO_PROXY", "10.0.0.0/8"}}, "https://10.200.0.1/", ""},
      {{{"HTTPS_PROXY", "http://p"}, {"NO_PROXY", "10.0.0.0/8"}}, "https://11.0.0.1/", "http://p"},
      {{{"HTTPS_PROXY", "http://p"}, {"NO_PROXY", "fd00::/8"}}, "https://[fd12::1]/", ""},
      {{{"HTTPS_PROXY", "http://p"}, {"NO_PROXY", "[fd00::1]:443"}}, "https://[fd00::1]/", ""},
      {{{"HTTPS_PROXY", "http://p"}, {"NO_PROXY", ",,"}}, "https://example.com/", "http://p"},
      {{{"HTTPS_PROXY", "http://p"}}, "not a url", ""},
  };
  for (const auto& c : cases) {
    auto env = c.env;
    fakeEnvironment = &env;
    std::string label;
    for (const auto& [k, v] : c.env) label += k + "=" + v + " ";
    EXPECT_EQ(ProxySettings::fromEnvironment(&fakeGetenv).forUrl(c.url), c.proxy) << label << c.url;
  }
  fakeEnvironment = nullptr;
}

}  // namespace
}  // namespace ostrel::platform
