// Job start: from the moment a job is handed to execute (the poll answer has arrived) to the
// arrival at the server of its first output event, for a one-line script, against a bare start
// of the same stand-in interpreter with a pipe and the first read of its output. Goal: at most
// 1.5 times the bare start. The arrival is taken at a TCP relay in front of the server, which
// notes when request bytes pass through it (TLS passes through unchanged).
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/paths.h"
#include "bench/job_start_harness.h"
#include "jobs/admission.h"
#include "platform/fs.h"
#include "platform/host.h"
#include "platform/process.h"
#include "protocol/events.h"

namespace {

using namespace ostrel;
using namespace ostrel::bench;

constexpr int kRounds = 30;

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

  // The first time client bytes passed after `since`.
  std::optional<Clock::time_point> firstAfter(Clock::time_point since) {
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
          sent_.push_back(Clock::now());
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
  std::vector<Clock::time_point> sent_;
};

}  // namespace

int main() {
  TestServer server;
  useStandins();
  const std::string& base = server.url();  // https://127.0.0.1:PORT
  int serverPort = std::atoi(base.c_str() + base.rfind(':') + 1);
  Relay relay(serverPort);
  const std::string url = "https://127.0.0.1:" + std::to_string(relay.port()) + "/status/200";
  char work[] = "/tmp/ostrel-bench-start-XXXXXX";
  if (::mkdtemp(work) == nullptr) TestServer::die("mkdtemp");
  BenchAgent bench(url, url, work);
  Session& session = bench.session;
  JobContext& jobs = *bench.jobs;
  (void)postOutput(session, "warm", "stdout", "warm\n");  // the kept-alive connection exists

  std::vector<double> agentTimes;
  for (int i = 0; i < kRounds; ++i) {
    Job job;
    job.ID = "start-" + std::to_string(i % 2);
    job.Script = "echo hi\n";
    auto start = Clock::now();
    execute(jobs, job);
    auto first = relay.firstAfter(start);
    if (!first) TestServer::die("no output event seen");
    agentTimes.push_back(ms(*first - start));
  }

  // The bare start: the same stand-in, the same script file, a pipe, the first read.
  std::string script = paths::join(work, "bare.cmd");
  if (!platform::writeFile(script, "echo hi\n")) TestServer::die("write script");
  std::vector<double> bareTimes;
  for (int i = 0; i < kRounds; ++i) {
    platform::SpawnOptions options;
    options.program = "cmd.exe";
    options.args = {"/d", "/s", "/c", platform::nativePath(script)};
    options.workDir = work;
    options.environment = platform::environment();
    auto start = Clock::now();
    auto child = platform::spawn(options);
    if (!child) TestServer::die("spawn");
    char buf[256];
    auto n = (*child)->stdoutPipe().read(buf, sizeof buf);
    bareTimes.push_back(ms(Clock::now() - start));
    if (!n || *n == 0) TestServer::die("no output from the bare start");
    (void)(*child)->waitUntil(Clock::now() + std::chrono::seconds(10));
  }
  std::error_code ec;
  stdfs::remove_all(work, ec);

  double agentMs = median(agentTimes), bareMs = median(bareTimes);
  std::printf(
      "job start to first output event: agent %.3f ms, bare start and read %.3f ms "
      "(medians of %d)\n",
      agentMs, bareMs, kRounds);
  bool ok = verdict("job start / bare spawn and first read", agentMs / bareMs, "<= 1.5",
                    agentMs / bareMs <= 1.5);
  return ok ? 0 : 1;
}
