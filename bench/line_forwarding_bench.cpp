// Line forwarding: how fast script output reaches the server, one HTTPS POST per line, against
// a minimal reference client (libcurl, one keep-alive connection, the same event bodies, the
// same server and TLS). Goals: forwarded lines/s at least 0.95 of the reference's POSTs/s; the
// agent's 99th percentile time per line at most 2 times the reference's median; no stall of
// 40 ms or more (the mark of small writes held back by Nagle's algorithm and delayed ACKs).
#include <curl/curl.h>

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
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Authorization: Bearer bench-token");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "Nuvik-OstrelAgent/0.3.0");
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION,
      +[](char*, size_t size, size_t n, void*) -> size_t { return size * n; });
  std::vector<double> times;
  times.reserve(bodies.size());
  for (const std::string& body : bodies) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    auto start = Steady::now();
    if (curl_easy_perform(curl) != CURLE_OK) TestServer::die("reference POST failed");
    times.push_back(ms(Steady::now() - start));
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return times;
}

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  TestServer server;
  useStandins();
  const std::string eventUrl = server.url() + "/status/200";
  char work[] = "/tmp/ostrel-bench-work-XXXXXX";
  if (::mkdtemp(work) == nullptr) TestServer::die("mkdtemp");
  BenchAgent bench(eventUrl, eventUrl, work);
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

  std::error_code ec;
  stdfs::remove_all(work, ec);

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
  curl_global_cleanup();
  return ok ? 0 : 1;
}
