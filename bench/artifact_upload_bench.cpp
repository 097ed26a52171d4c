// A 10 MiB artifact: the agent's upload (uploadArtifactFile, which encodes the file into the
// document as it reads it) against `curl --data-binary @doc` of the same document to the same
// endpoint. Goals: upload time at most 1.2 times curl's; peak memory growth during the upload at
// most 1.6 times the file's size.
#include <spawn.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/job_start_harness.h"
#include "protocol/artifact.h"

namespace {

using namespace ostrel;
using namespace ostrel::bench;

constexpr std::size_t kSize = 10 * 1024 * 1024;
constexpr int kRounds = 5;

// A field of /proc/self/status in KiB.
long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  }
  return 0;
}

}  // namespace

int main() {
  TestServer server;
  const std::string url = server.url() + "/status/200";
  char dir[] = "/tmp/ostrel-bench-art-XXXXXX";
  if (::mkdtemp(dir) == nullptr) TestServer::die("mkdtemp");
  const std::string file = std::string(dir) + "/big.bin";
  const std::string docFile = std::string(dir) + "/doc.json";
  {
    std::string bytes(kSize, '\0');
    std::uint32_t x = 12345;
    for (char& c : bytes) {
      x = x * 1664525 + 1013904223;
      c = static_cast<char>(x >> 24);
    }
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(kSize));
    std::string doc = artifactDocument("bench-session", "bench-job", "big.bin",
                                       "application/octet-stream", bytes);
    std::ofstream(docFile, std::ios::binary)
        .write(doc.data(), static_cast<std::streamsize>(doc.size()));
  }
  BenchAgent bench(url, url, dir);
  Session& session = bench.session;
  // One small upload first, so both sides start from a warm TLS session cache on the server.
  (void)uploadArtifact(session, "bench-job", "warm", "text/plain", "x");

  std::vector<double> agentTimes, curlTimes;
  long growthKiB = 0;
  for (int round = 0; round < kRounds; ++round) {
    {
      std::ofstream("/proc/self/clear_refs") << "5";  // reset the peak to the current size
      long before = statusKiB("VmRSS:");
      auto start = Clock::now();
      if (!uploadArtifactFile(session, "bench-job", "big.bin", "application/octet-stream", file)) {
        TestServer::die("artifact upload failed");
      }
      agentTimes.push_back(ms(Clock::now() - start));
      growthKiB = std::max(growthKiB, statusKiB("VmHWM:") - before);
    }
    {
      std::string auth = "Authorization: Bearer bench-token";
      std::string cacert = server.caFile(), data = "@" + docFile;
      std::vector<const char*> argv = {"curl",
                                       "-sS",
                                       "-o",
                                       "/dev/null",
                                       "--cacert",
                                       cacert.c_str(),
                                       "-H",
                                       "Content-Type: application/json",
                                       "-H",
                                       auth.c_str(),
                                       "-A",
                                       "Nuvik-OstrelAgent/0.3.0",
                                       "--data-binary",
                                       data.c_str(),
                                       url.c_str(),
                                       nullptr};
      auto start = Clock::now();
      pid_t pid = 0;
      int status = 0;
      if (::posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char* const*>(argv.data()),
                         environ) != 0 ||
          ::waitpid(pid, &status, 0) < 0 || status != 0) {
        TestServer::die("curl failed");
      }
      curlTimes.push_back(ms(Clock::now() - start));
    }
  }
  std::error_code ec;
  stdfs::remove_all(dir, ec);

  double agentMs = median(agentTimes), curlMs = median(curlTimes);
  double growth = static_cast<double>(growthKiB) * 1024.0 / kSize;
  std::printf("10 MiB artifact: agent %.1f ms, curl %.1f ms (medians of %d); peak growth %ld KiB\n",
              agentMs, curlMs, kRounds, growthKiB);
  bool ok = true;
  ok &= verdict("upload time / curl --data-binary", agentMs / curlMs, "<= 1.2",
                agentMs / curlMs <= 1.2);
  ok &= verdict("peak RSS growth / file size", growth, "<= 1.6", growth <= 1.6);
  return ok ? 0 : 1;
}
