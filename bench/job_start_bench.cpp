// Job start: from the moment a job is handed to execute (the poll answer has arrived) to the
// arrival at the server of its first output event, for a one-line script, against a bare start of
// the same stand-in interpreter with a pipe and the first read of its output. Goal: at most 1.5
// times the bare start, the median of the rounds' ratios. The arrival is taken at a TCP relay in
// front of the server, which notes when request bytes pass through it (TLS passes through
// unchanged).
#include <cstdio>
#include <string>
#include <vector>

#include "bench/job_start_harness.h"
#include "jobs/admission.h"
#include "protocol/events.h"

namespace {

using namespace ostrel;
using namespace ostrel::bench;

constexpr int kRounds = 61;

}  // namespace

int main() {
  BenchWorld world("ostrel-bench-start");
  const std::string& work = world.work;
  Relay relay(world.server.port());
  const std::string url = relay.url("/status/200");
  BenchAgent bench(url, url, work);
  Session& session = bench.session;
  JobContext& jobs = *bench.jobs;
  (void)postOutput(session, "warm", "stdout", "warm\n");  // the kept-alive connection exists

  // Side by side: each round starts a job, then the bare interpreter, so that both see the same
  // load. Each job has an id of its own, as a server gives them: the directory a previous run of
  // the same id left is not there to be removed first.
  BareStart bare(work);
  std::vector<double> agentTimes, bareTimes, ratios;
  for (int i = 0; i < kRounds; ++i) {
    Job job;
    job.ID = "start-" + std::to_string(i);
    job.Script = "echo hi\n";
    auto start = Steady::now();
    execute(jobs, job);
    auto first = relay.firstAfter(start);
    if (!first) TestServer::die("no output event seen");
    agentTimes.push_back(ms(*first - start));

    start = Steady::now();
    auto child = bare.spawn();
    char buf[256];
    auto n = child->stdoutPipe().read(buf, sizeof buf);
    bareTimes.push_back(ms(Steady::now() - start));
    if (!n || *n == 0) TestServer::die("no output from the bare start");
    ratios.push_back(agentTimes.back() / bareTimes.back());
    (void)child->waitUntil(Steady::now() + std::chrono::seconds(10));
  }

  double agentMs = median(agentTimes), bareMs = median(bareTimes), ratio = median(ratios);
  std::printf(
      "job start to first output event: agent %.3f ms, bare start and read %.3f ms "
      "(medians of %d)\n",
      agentMs, bareMs, kRounds);
  bool ok = verdict("job start / bare spawn and first read", ratio, "<= 1.5", ratio <= 1.5);
  return ok ? 0 : 1;
}
