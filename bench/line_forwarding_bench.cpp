// Line forwarding: how fast script output reaches the server, one HTTPS POST per line, against
// a minimal reference client (libcurl, one keep-alive connection, the same event bodies, the
// same server and TLS). Goals: forwarded lines/s at least 0.95 of the reference's POSTs/s; the
// agent's 99th percentile time per line at most 2 times the reference's median; no stall of
// 40 ms or more (the mark of small writes held back by Nagle's algorithm and delayed ACKs).
#include <cstdio>
#include <string>
#include <vector>

#include "base/json.h"
#include "bench/job_start_harness.h"
#include "jobs/admission.h"
#include "protocol/events.h"

namespace {

using namespace ostrel;
using namespace ostrel::bench;

constexpr int kLines = 20000;

std::string chunkFor(int i) {
  char text[32];
  std::snprintf(text, sizeof text, "line %05d\n", i);
  return text;
}

// The reference: POSTs each body on one kept-alive connection; returns the time of each.
std::vector<double> referencePosts(const std::string& url, const std::string& caFile,
                                   const std::vector<std::string>& bodies) {
  KeptAliveClient client(url, caFile);
  std::vector<double> times;
  times.reserve(bodies.size());
  for (const std::string& body : bodies) times.push_back(client.post(body));
  return times;
}

}  // namespace

int main() {
  BenchWorld world("ostrel-bench-work");
  TestServer& server = world.server;
  const std::string eventUrl = server.url() + "/status/200";
  BenchAgent bench(eventUrl, eventUrl, world.work);
  Session& session = bench.session;
  JobContext& jobs = *bench.jobs;

  std::vector<std::string> bodies;
  for (int i = 0; i < kLines; ++i) {
    bodies.push_back(writeCanonical(outputEvent(session, "bench-job", "stdout", chunkFor(i))));
  }
  auto referenceStart = Steady::now();
  std::vector<double> reference = referencePosts(eventUrl, server.caFile(), bodies);
  double referenceRate = kLines / (ms(Steady::now() - referenceStart) / 1000.0);

  // The whole path: a script printing the lines, read, cut and posted by the job's stream task.
  Job job;
  job.ID = "bench-job";
  job.Script = "seq -f 'line %05g' 0 " + std::to_string(kLines - 1) + "\n";
  auto jobStart = Steady::now();
  execute(jobs, job);
  double agentRate = kLines / (ms(Steady::now() - jobStart) / 1000.0);

  // The agent's cost of one line, line by line, on the same connection pool.
  std::vector<double> perLine;
  perLine.reserve(kLines);
  for (int i = 0; i < kLines; ++i) {
    std::string chunk = chunkFor(i);
    auto start = Steady::now();
    (void)postOutput(session, "bench-job", "stdout", chunk);
    perLine.push_back(ms(Steady::now() - start));
  }
  int stalls = 0;
  for (double t : perLine) stalls += t >= 40.0;

  double refMedian = median(reference);
  double p99 = percentile(perLine, 0.99);
  std::printf(
      "reference: %.0f POSTs/s, median %.3f ms, p99 %.3f ms; agent: %.0f lines/s, "
      "median %.3f ms, p99 %.3f ms, max %.3f ms\n",
      referenceRate, refMedian, percentile(reference, 0.99), agentRate, median(perLine), p99,
      percentile(perLine, 1.0));
  bool ok = true;
  ok &= verdict("forwarded lines/s / reference POSTs/s", agentRate / referenceRate, ">= 0.95",
                agentRate / referenceRate >= 0.95);
  ok &= verdict("agent p99 per line / reference median", p99 / refMedian, "<= 2",
                p99 / refMedian <= 2.0);
  ok &= verdict("lines taking 40 ms or more", stalls, "0", stalls == 0);
  return ok ? 0 : 1;
}
