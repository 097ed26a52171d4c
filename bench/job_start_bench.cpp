// Job start: from the moment a job is handed to execute (the poll answer has arrived) to the
// arrival at the server of its first output event, for a one-line script, against a bare start
// of the same stand-in interpreter with a pipe and the first read of its output. Goal: at most
// 1.5 times the bare start. The arrival is taken at a TCP relay in front of the server, which
// notes when request bytes pass through it (TLS passes through unchanged).
#include <cstdio>
#include <string>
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
    auto start = Steady::now();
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
    auto start = Steady::now();
    auto child = platform::spawn(options);
    if (!child) TestServer::die("spawn");
    char buf[256];
    auto n = (*child)->stdoutPipe().read(buf, sizeof buf);
    bareTimes.push_back(ms(Steady::now() - start));
    if (!n || *n == 0) TestServer::die("no output from the bare start");
    (void)(*child)->waitUntil(Steady::now() + std::chrono::seconds(10));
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
