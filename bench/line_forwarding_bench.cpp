// Line forwarding: how fast script output reaches the server, one HTTPS POST per line, against
// a minimal reference client (libcurl, one keep-alive connection, the same event bodies, the
// same server and TLS). Goals: forwarded lines/s at least 0.95 of the reference's POSTs/s; the
// agent's 99th percentile time per line at most 2 times the reference's 99th percentile per POST
// (a tail against a tail: on a shared machine the reference's own tail is many times its median);
// at most one line in 1,000 taking 40 ms or more (small writes held back by Nagle's algorithm and
// delayed ACKs stall nearly every line so; a rare one is the scheduler of a shared machine, and
// the reference's count is printed beside it). The reference and the agent take turns, round by
// round, so that both see the same load; the rate ratio is the median of the rounds' ratios.
#include <algorithm>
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

constexpr int kRounds = 21;
constexpr int kLines = 4000;  // per round

std::string chunkFor(int i) {
  char text[32];
  std::snprintf(text, sizeof text, "line %05d\n", i);
  return text;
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
  // The reference POSTs each body on one kept-alive connection.
  KeptAliveClient client(eventUrl, server.caFile());
  // The whole path: a script printing the lines, read, cut and posted by the job's stream task.
  Job job;
  job.ID = "bench-job";
  job.Script = "seq -f 'line %05g' 0 " + std::to_string(kLines - 1) + "\n";

  // Each round: the reference's POSTs, the agent's cost of one line, line by line, on the
  // session's connection pool, and the whole job.
  std::vector<double> reference, perLine, ratios;
  perLine.reserve(kRounds * kLines);
  double referenceMs = 0, agentMs = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto referenceStart = Steady::now();
    for (const std::string& body : bodies) reference.push_back(client.post(body));
    double roundReferenceMs = ms(Steady::now() - referenceStart);
    for (int i = 0; i < kLines; ++i) {
      std::string chunk = chunkFor(i);
      auto start = Steady::now();
      (void)postOutput(session, "bench-job", "stdout", chunk);
      perLine.push_back(ms(Steady::now() - start));
    }
    auto jobStart = Steady::now();
    execute(jobs, job);
    double roundAgentMs = ms(Steady::now() - jobStart);
    referenceMs += roundReferenceMs;
    agentMs += roundAgentMs;
    ratios.push_back(roundReferenceMs / roundAgentMs);  // lines/s over POSTs/s
  }
  const double referenceRate = kRounds * kLines / (referenceMs / 1000.0);
  const double agentRate = kRounds * kLines / (agentMs / 1000.0);
  const double rateRatio = median(ratios);

  auto stallsIn = [](const std::vector<double>& times) {
    return std::count_if(times.begin(), times.end(), [](double t) { return t >= 40.0; });
  };
  const double stallsPerThousand =
      1000.0 * static_cast<double>(stallsIn(perLine)) / static_cast<double>(perLine.size());

  double refP99 = percentile(reference, 0.99);
  double p99 = percentile(perLine, 0.99);
  std::printf(
      "reference: %.0f POSTs/s, median %.3f ms, p99 %.3f ms; agent: %.0f lines/s, "
      "median %.3f ms, p99 %.3f ms, max %.3f ms (%d rounds of %d lines each)\n",
      referenceRate, median(reference), refP99, agentRate, median(perLine), p99,
      percentile(perLine, 1.0), kRounds, kLines);
  std::printf("the rounds' lines/s / POSTs/s:");
  for (double r : ratios) std::printf(" %.3f", r);
  std::printf("\n");
  bool ok = true;
  ok &= verdict("forwarded lines/s / reference POSTs/s", rateRatio, ">= 0.95", rateRatio >= 0.95);
  ok &= verdict("agent p99 per line / reference p99", p99 / refP99, "<= 2", p99 / refP99 <= 2.0);
  std::printf("taking 40 ms or more: %td of the agent's lines, %td of the reference's POSTs\n",
              stallsIn(perLine), stallsIn(reference));
  ok &= verdict("lines of 1,000 taking 40 ms or more", stallsPerThousand, "<= 1",
                stallsPerThousand <= 1.0);
  return ok ? 0 : 1;
}
