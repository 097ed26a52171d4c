// Shared by the job benchmarks (line forwarding, artifact upload, job start): the loopback HTTPS
// test server as a child process, a session and job context that point at it, the stand-ins on
// PATH, and small statistics. Linux only, like every benchmark.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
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
#include "jobs/job_context.h"
#include "jobs/job_reporter.h"
#include "platform/http.h"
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

  const std::string& url() const { return url_; }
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
};

// Relays loopback connections to `targetPort` and notes when client bytes pass.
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
        if (n <= 0 || ::write(client, buf, static_cast<std::size_t>(n)) != n) break;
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
