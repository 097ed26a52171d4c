// A 10 MiB artifact, the whole way: a script job copies the file into its artifacts directory and
// prints its last line; the agent's time runs from the moment that last line has reached the server
// (its answer passes a relay in front of the test server) to the moment the artifact has (the
// script's end, the walk, reading, encoding and sending). The reference is
// the best a user could pick: libcurl with its connection kept alive, posting the same document,
// ready in memory, to nginx over TLS. The agent posts its artifacts to the same nginx (its output
// lines go to the test server), so both are measured against the same fast server, which reads
// every body whole before it answers. Goals: at most 1.3 times the reference's time; peak memory
// growth during the job at most 1.6 times the file's size. Also prints where the agent's time goes
// and the spread of the rounds.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bench/job_start_harness.h"
#include "bench/nginx_server.h"
#include "jobs/admission.h"
#include "protocol/artifact.h"

namespace {

using namespace ostrel;
using namespace ostrel::bench;

constexpr std::size_t kSize = 10 * 1024 * 1024;
constexpr int kRounds = 61;

// A field of /proc/self/status in KiB.
long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  }
  return 0;
}

// Reports through the session and notes when the last line was handed on, when the artifact's
// upload began and when it was delivered.
class TimingReporter final : public ForwardingReporter {
 public:
  using ForwardingReporter::ForwardingReporter;

  Result<void> outputLine(const JobRun& job, std::string_view stream,
                          std::string_view chunk) override {
    if (chunk == "last\n") note(lastLine);  // before it can have reached the server
    return ForwardingReporter::outputLine(job, stream, chunk);
  }
  Result<void> faultNotice(const JobRun& job, std::string_view chunk) override {
    std::fprintf(stderr, "bench: notice: %.*s", static_cast<int>(chunk.size()), chunk.data());
    return ForwardingReporter::faultNotice(job, chunk);
  }
  Result<void> artifactFile(const JobRun& job, std::string_view name, std::string_view mediaType,
                            platform::ReadableFile& file) override {
    note(uploadStart);
    auto r = ForwardingReporter::artifactFile(job, name, mediaType, file);
    if (r) note(uploaded);
    return r;
  }

  void reset() {
    std::lock_guard lock(mu_);
    lastLine = uploadStart = uploaded = std::nullopt;
  }
  std::optional<Steady::time_point> lastLine, uploadStart, uploaded;

 private:
  void note(std::optional<Steady::time_point>& when) {
    auto now = Steady::now();
    std::lock_guard lock(mu_);
    when = now;
  }
  std::mutex mu_;
};

}  // namespace

int main() {
  BenchWorld world("ostrel-bench-art");
  NginxServer nginx(world.server.caFile());
  const std::string& dir = world.work;
  Relay relay(world.server.port());
  const std::string eventUrl = relay.url("/status/200");
  const std::string artifactUrl = nginx.url("/artifacts");
  const std::string source = dir + "/big.bin";
  std::string document;
  {
    std::string bytes(kSize, '\0');
    std::uint32_t x = 12345;
    for (char& c : bytes) {
      x = x * 1664525 + 1013904223;
      c = static_cast<char>(x >> 24);
    }
    std::ofstream(source, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(kSize));
    document = artifactDocument("bench-session", "bench-job", "big.bin", "application/octet-stream",
                                bytes);
  }

  BenchAgent bench(eventUrl, artifactUrl, dir);
  TimingReporter timing(bench.session);
  JobContext jobs = bench.contextFor(timing);
  // One small upload first, so the agent starts from warm connections, as it does in steady
  // state.
  (void)uploadArtifact(bench.session, "bench-job", "warm", "text/plain", "x");

  Job job;
  job.ID = "bench-job";
  job.Shell = "cmd";
  job.TimeoutSeconds = 60;
  job.Script = "mkdir artifacts\ncp '" + source + "' artifacts/big.bin\necho last\n";

  // The warm client.
  KeptAliveClient warm(artifactUrl, nginx.caFile());
  (void)warm.post("{}");

  // Rounds of the two alternate, so that both see the same load; the verdict is the median of the
  // rounds' ratios.
  std::vector<double> agentTimes, lineDelivery, endAndWalk, readEncodeSend, warmTimes, ratios;
  long growthKiB = 0;
  for (int round = 0; round < kRounds; ++round) {
    warmTimes.push_back(warm.post(document));
    timing.reset();
    std::ofstream("/proc/self/clear_refs") << "5";  // reset the peak to the current size
    long before = statusKiB("VmRSS:");
    execute(jobs, job);
    growthKiB = std::max(growthKiB, statusKiB("VmHWM:") - before);
    // The last line is the job's only report before its artifact: the first answer after it was
    // handed on is its own.
    auto delivered = timing.lastLine ? relay.firstAnswerAfter(*timing.lastLine) : std::nullopt;
    if (!delivered || !timing.uploadStart || !timing.uploaded) {
      TestServer::die("the job did not deliver its last line and its artifact");
    }
    agentTimes.push_back(ms(*timing.uploaded - *delivered));
    lineDelivery.push_back(ms(*delivered - *timing.lastLine));
    endAndWalk.push_back(ms(*timing.uploadStart - *timing.lastLine));
    readEncodeSend.push_back(ms(*timing.uploaded - *timing.uploadStart));
    ratios.push_back(agentTimes.back() / warmTimes.back());
  }

  // The agent's reading and encoding on their own: the document built from the file, as the
  // upload builds it.
  std::vector<double> documentTimes;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Steady::now();
    auto file = platform::openReadableFile(source);
    if (!file) TestServer::die("opening the source file");
    auto doc = artifactFileDocument("bench-session", "bench-job", "big.bin",
                                    "application/octet-stream", *file);
    documentTimes.push_back(ms(Steady::now() - start));
    if (!doc || *doc != document) TestServer::die("the file's document differs");
  }
  if (!nginx.bodyFullyRead(2 * kRounds)) {
    TestServer::die("nginx answered a post without having read its whole body");
  }

  double agentMs = median(agentTimes), warmMs = median(warmTimes), ratio = median(ratios);
  double growth = static_cast<double>(growthKiB) * 1024.0 / kSize;
  std::printf(
      "10 MiB artifact, last line to artifact delivered: agent %.1f ms (%.1f to %.1f); from the "
      "last line handed on: its delivery %.1f, script end and walk %.1f, then (the wait for the "
      "line included) read, encode and send %.1f; warm client's post to nginx %.1f ms (%.1f "
      "to %.1f); medians of %d rounds; the file read and encoded alone %.1f ms; peak growth %ld "
      "KiB\n",
      agentMs, percentile(agentTimes, 0), percentile(agentTimes, 1), median(lineDelivery),
      median(endAndWalk), median(readEncodeSend), warmMs, percentile(warmTimes, 0),
      percentile(warmTimes, 1), kRounds, median(documentTimes), growthKiB);
  bool ok = true;
  ok &= verdict("artifact time / warm client's post", ratio, "<= 1.3", ratio <= 1.3);
  ok &= verdict("peak RSS growth / file size", growth, "<= 1.6", growth <= 1.6);
  return ok ? 0 : 1;
}
