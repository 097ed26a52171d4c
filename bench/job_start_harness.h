// Shared by the job benchmarks (line forwarding, artifact upload, job start, job turnaround): the
// loopback HTTPS test server as a child process, a session and job context that point at it, the
// stand-ins on PATH, a relay that counts connections and notes when bytes pass, the bare
// kept-alive reference client, and small statistics. Linux only, like every benchmark.
#pragma once

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/paths.h"
#include "jobs/job_context.h"
#include "jobs/job_reporter.h"
#include "platform/fs.h"
#include "platform/host.h"
#include "platform/http.h"
#include "platform/process.h"
#include "protocol/session.h"

namespace ostrel::bench {

namespace stdfs = std::filesystem;
using Steady = std::chrono::steady_clock;

inline double ms(Steady::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

inline std::string slurp(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The ostrel-testserver program of this build tree, started with a fresh state directory. The
// process's HTTP clients trust its CA (SSL_CERT_FILE) once it is up.
class TestServer {
 public:
  TestServer() {
    stdfs::path self = stdfs::read_symlink("/proc/self/exe");
    stdfs::path program = self.parent_path().parent_path() / "tests/support/ostrel-testserver";
    char pattern[] = "/tmp/ostrel-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) die("mkdtemp");
    state_ = pattern;
    pid_ = ::fork();
    if (pid_ < 0) die("fork");
    if (pid_ == 0) {
      // The server goes with the benchmark, however the benchmark ends (a closed pipe too).
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::execl(program.c_str(), program.c_str(), state_.c_str(), static_cast<char*>(nullptr));
      std::perror(program.c_str());
      ::_exit(127);
    }
    auto deadline = Steady::now() + std::chrono::seconds(30);
    while (!stdfs::exists(state_ / "url")) {
      if (Steady::now() > deadline) die("ostrel-testserver did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    url_ = slurp(state_ / "url");
    while (!url_.empty() && (url_.back() == '\n' || url_.back() == '\r')) url_.pop_back();
    caFile_ = (state_ / "ca.pem").string();
    ::setenv("SSL_CERT_FILE", caFile_.c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
  }
  ~TestServer() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    std::error_code ec;
    stdfs::remove_all(state_, ec);
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  const std::string& url() const { return url_; }  // https://127.0.0.1:PORT
  int port() const { return std::atoi(url_.c_str() + url_.rfind(':') + 1); }
  const std::string& caFile() const { return caFile_; }

  [[noreturn]] static void die(const char* what) {
    std::fprintf(stderr, "bench: %s\n", what);
    std::exit(1);
  }

 private:
  pid_t pid_ = -1;
  stdfs::path state_;
  std::string url_;
  std::string caFile_;
};

// Puts tests/standins in front of PATH.
// OSTREL_SOURCE_DIR names the source tree when set (bench/run sets it): __FILE__ may be relative
// to the build directory.
inline void useStandins() {
  const char* source = std::getenv("OSTREL_SOURCE_DIR");
  stdfs::path root =
      source && *source ? stdfs::path(source) : stdfs::path(__FILE__).parent_path().parent_path();
  stdfs::path standins = stdfs::absolute(root / "tests/standins");
  std::string path = standins.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  ::setenv("PATH", path.c_str(), 1);
}

// What every job benchmark starts from: libcurl set up for the process, the test server running
// (the process trusts its CA), the stand-ins on PATH, and a fresh work directory
// /tmp/<prefix>-XXXXXX that is removed with its contents at the end.
struct BenchWorld {
  explicit BenchWorld(const char* workPrefix) {
    useStandins();
    std::string pattern = "/tmp/" + std::string(workPrefix) + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) TestServer::die("mkdtemp");
    work = pattern;
  }
  ~BenchWorld() {
    std::error_code ec;
    stdfs::remove_all(work, ec);
  }
  BenchWorld(const BenchWorld&) = delete;
  BenchWorld& operator=(const BenchWorld&) = delete;

  struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    ~CurlGlobal() { curl_global_cleanup(); }
  } curl;
  TestServer server;
  std::string work;
};

// A session whose events and artifacts go to `eventUrl` / `artifactUrl`, and jobs that run in
// `workDir`.
struct BenchAgent {
  BenchAgent(const std::string& eventUrl, const std::string& artifactUrl,
             const std::string& workDir)
      : jobs(new JobContext{.sessionId = "bench-session",
                            .reporter = reporter,
                            .clock = systemClock(),
                            .WorkDir = workDir}) {
    session.enrollment.SessionID = "bench-session";
    session.enrollment.SessionToken = "bench-token";
    session.enrollment.EventURL = eventUrl;
    session.enrollment.ArtifactURL = artifactUrl;
  }
  platform::HttpClient client;
  Session session{client, "", {}};
  SessionReporter reporter{session};
  std::unique_ptr<JobContext> jobs;

  // A job context like `jobs` whose jobs report through `other`.
  JobContext contextFor(JobReporter& other) const {
    return JobContext{.sessionId = jobs->sessionId,
                      .reporter = other,
                      .clock = systemClock(),
                      .WorkDir = jobs->WorkDir};
  }
};

// Reports through a SessionReporter of its own over the session; a benchmark overrides what it
// times and calls on to this.
class ForwardingReporter : public JobReporter {
 public:
  explicit ForwardingReporter(Session& session) : real_(session) {}

  Result<void> outputLine(const JobRun& job, std::string_view stream,
                          std::string_view chunk) override {
    return real_.outputLine(job, stream, chunk);
  }
  Result<void> faultNotice(const JobRun& job, std::string_view chunk) override {
    return real_.faultNotice(job, chunk);
  }
  Result<void> inventory(const JobRun& job, Json document) override {
    return real_.inventory(job, std::move(document));
  }
  Result<void> artifact(const JobRun& job, std::string_view name, std::string_view mediaType,
                        std::string_view bytes) override {
    return real_.artifact(job, name, mediaType, bytes);
  }
  Result<void> artifactFile(const JobRun& job, std::string_view name, std::string_view mediaType,
                            platform::ReadableFile& file) override {
    return real_.artifactFile(job, name, mediaType, file);
  }
  void completion(const JobRun& job, std::int32_t exitCode,
                  const std::optional<Error>& error) override {
    real_.completion(job, exitCode, error);
  }
  void completionLater(const JobRun& job, std::int32_t exitCode,
                       const std::optional<Error>& error) override {
    real_.completionLater(job, exitCode, error);
  }
  void outputCutOff(const JobRun& job) override { real_.outputCutOff(job); }
  void deadlinePassed(const JobRun& job) override { real_.deadlinePassed(job); }

 private:
  SessionReporter real_;
};

// The bare reference client: one libcurl easy handle whose connection is kept alive between
// posts, sending the agent's user agent, content type and bearer token and no
// "Expect: 100-continue", to `url`, trusting `caFile`.
class KeptAliveClient {
 public:
  KeptAliveClient(const std::string& url, const std::string& caFile) : curl_(curl_easy_init()) {
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    headers_ = curl_slist_append(headers_, "Authorization: Bearer bench-token");
    headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_USERAGENT, "Nuvik-OstrelAgent/0.3.0");
    curl_easy_setopt(curl_, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, 60000L);  // a stalled post ends the benchmark
    curl_easy_setopt(
        curl_, CURLOPT_WRITEFUNCTION,
        +[](char*, size_t size, size_t n, void*) -> size_t { return size * n; });
  }
  ~KeptAliveClient() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  KeptAliveClient(const KeptAliveClient&) = delete;
  KeptAliveClient& operator=(const KeptAliveClient&) = delete;

  // Posts `body` and returns the time it took in milliseconds; ends the benchmark unless the
  // answer was 200.
  double post(const std::string& body) {
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    auto start = Steady::now();
    CURLcode rc = curl_easy_perform(curl_);
    double took = ms(Steady::now() - start);
    long status = 0;
    if (rc != CURLE_OK) {
      TestServer::die(("reference POST failed: " + std::string(curl_easy_strerror(rc))).c_str());
    }
    if (curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
      TestServer::die(("reference POST answered " + std::to_string(status)).c_str());
    }
    return took;
  }

 private:
  CURL* curl_;
  curl_slist* headers_ = nullptr;
};

// The floor of a job's start: the stand-in cmd.exe started bare on a one-line script file in
// `workDir` (written once), with its output on a pipe.
class BareStart {
 public:
  explicit BareStart(const std::string& workDir) : workDir_(workDir) {
    if (!platform::writeFile(script_, "echo hi\n")) TestServer::die("write script");
  }
  std::unique_ptr<platform::Child> spawn() const {
    platform::SpawnOptions options;
    options.program = "cmd.exe";
    options.args = {"/d", "/s", "/c", platform::nativePath(script_)};
    options.workDir = workDir_;
    options.environment = platform::environment();
    auto child = platform::spawn(options);
    if (!child) TestServer::die("spawn");
    return std::move(*child);
  }

 private:
  std::string workDir_;
  std::string script_ = paths::join(workDir_, "bare.cmd");
};

// Relays loopback connections to `targetPort` and notes when client bytes pass and when the
// server's answers do.
class Relay {
 public:
  explicit Relay(int targetPort) : target_(targetPort) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_, 8) != 0) {
      TestServer::die("relay listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    std::thread([this] { acceptLoop(); }).detach();
  }

  int port() const { return port_; }
  // The relay's address of `path` on the server, e.g. "https://127.0.0.1:PORT/status/200".
  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // How many connections it has accepted.
  int accepted() {
    std::lock_guard lock(mu_);
    return accepted_;
  }

  // The first time client bytes passed after `since`.
  std::optional<Steady::time_point> firstAfter(Steady::time_point since) {
    std::lock_guard lock(mu_);
    for (auto t : sent_) {
      if (t > since) return t;
    }
    return std::nullopt;
  }

  // The first time server bytes (an answer: the request has arrived) passed after `since`.
  std::optional<Steady::time_point> firstAnswerAfter(Steady::time_point since) {
    std::lock_guard lock(mu_);
    for (auto t : answered_) {
      if (t > since) return t;
    }
    return std::nullopt;
  }

 private:
  void acceptLoop() {
    for (;;) {
      int client = ::accept(listen_, nullptr, nullptr);
      if (client < 0) return;
      {
        std::lock_guard lock(mu_);
        ++accepted_;
      }
      int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<std::uint16_t>(target_));
      if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      // Each read is passed on at once, in both directions.
      int one = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::thread([this, client, server] { pump(client, server); }).detach();
    }
  }

  void pump(int client, int server) {
    char buf[65536];
    for (;;) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) break;
      if (p[0].revents) {
        ssize_t n = ::read(client, buf, sizeof buf);
        if (n <= 0) break;
        {
          std::lock_guard lock(mu_);
          sent_.push_back(Steady::now());
        }
        if (::write(server, buf, static_cast<std::size_t>(n)) != n) break;
      }
      if (p[1].revents) {
        ssize_t n = ::read(server, buf, sizeof buf);
        if (n <= 0) break;
        {
          std::lock_guard lock(mu_);
          answered_.push_back(Steady::now());
        }
        if (::write(client, buf, static_cast<std::size_t>(n)) != n) break;
      }
    }
    ::close(client);
    ::close(server);
  }

  int target_;
  int listen_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::vector<Steady::time_point> sent_;
  std::vector<Steady::time_point> answered_;
  int accepted_ = 0;
};

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

inline double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

// Prints one verdict line; returns whether the goal was met.
inline bool verdict(const char* what, double value, const char* goal, bool met) {
  std::printf("%-44s %10.3f   (goal: %s) %s\n", what, value, goal, met ? "ok" : "MISSED");
  return met;
}

}  // namespace ostrel::bench
