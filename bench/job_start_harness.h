// Shared by the job benchmarks (line forwarding, artifact upload, job start): the loopback HTTPS
// test server as a child process, a session and job context that point at it, the stand-ins on
// PATH, and small statistics. Linux only, like every benchmark.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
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
using Clock = std::chrono::steady_clock;

inline double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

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
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!stdfs::exists(state_ / "url")) {
      if (Clock::now() > deadline) die("ostrel-testserver did not start");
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
