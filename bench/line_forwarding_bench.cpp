// Line forwarding: how fast script output reaches the server, one HTTPS POST per line, against
// a minimal reference client (libcurl, one keep-alive connection, the same event bodies, the
// same server and TLS). Goals: forwarded lines/s at least 0.95 of the reference's POSTs/s; the
// agent's 99th percentile time per line at most 2 times the reference's median; no stall of
// 40 ms or more (the mark of small writes held back by Nagle's algorithm and delayed ACKs).
// The reference and the agent take turns, round by round, so that both see the same load; the
// rate ratio is the median of the rounds' ratios.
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

constexpr int kRounds = 9;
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

  std::vector<double> reference, ratios;
  double referenceMs = 0, agentMs = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto referenceStart = Steady::now();
    for (const std::string& body : bodies) reference.push_back(client.post(body));
    double roundReferenceMs = ms(Steady::now() - referenceStart);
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

  // The agent's cost of one line, line by line, on the same connection pool.
  std::vector<double> perLine;
  perLine.reserve(kRounds * kLines);
  for (int i = 0; i < kRounds * kLines; ++i) {
    std::string chunk = chunkFor(i % kLines);
    auto start = Steady::now();
    (void)postEventText(
        session, outputEventText(session.enrollment.SessionID, "bench-job", "stdout", chunk));
    perLine.push_back(ms(Steady::now() - start));
  }
  int stalls = 0;
  for (double t : perLine) stalls += t >= 40.0;

  double refMedian = median(reference);
  double p99 = percentile(perLine, 0.99);
  std::printf(
      "reference: %.0f POSTs/s, median %.3f ms, p99 %.3f ms; agent: %.0f lines/s, "
      "median %.3f ms, p99 %.3f ms, max %.3f ms (%d rounds of %d lines each)\n",
      referenceRate, refMedian, percentile(reference, 0.99), agentRate, median(perLine), p99,
      percentile(perLine, 1.0), kRounds, kLines);
  std::printf("the rounds' lines/s / POSTs/s:");
  for (double r : ratios) std::printf(" %.3f", r);
  std::printf("\n");
  bool ok = true;
  ok &= verdict("forwarded lines/s / reference POSTs/s", rateRatio, ">= 0.95", rateRatio >= 0.95);
  ok &= verdict("agent p99 per line / reference median", p99 / refMedian, "<= 2",
                p99 / refMedian <= 2.0);
  ok &= verdict("lines taking 40 ms or more", stalls, "0", stalls == 0);
  return ok ? 0 : 1;
}
