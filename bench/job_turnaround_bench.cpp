// Job turnaround on warm connections: jobs with a one-line script, one after the other, through
// the job queue as the poll loop hands them over. Counts the connections the agent opens per job
// once it has settled (goal: 0; they are counted at a TCP relay in front of the server), and
// times each job from its delivery to the moment its completion report has been answered,
// against the floor: a bare start of the same stand-in interpreter, its output read to the end
// and its exit seen, then an output event and a completion event posted on a kept-alive
// connection. Goal: at most 1.2 times the floor. Each job has an id of its own, as a server
// gives them, so there is no earlier job directory of the same id to remove first.
#include <curl/curl.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/paths.h"
#include "bench/job_start_harness.h"
#include "jobs/job_queue.h"
#include "platform/fs.h"
#include "platform/host.h"
#include "platform/process.h"
#include "protocol/events.h"

namespace {

using namespace ostrel;
using namespace ostrel::bench;

constexpr int kWarmJobs = 3;
constexpr int kRounds = 40;

// Reports through the session and notes when each completion report has been answered.
class CompletionClock final : public JobReporter {
 public:
  explicit CompletionClock(Session& session) : real_(session) {}

  Result<void> outputLine(std::string_view jobId, std::string_view stream,
                          std::string_view chunk) override {
    return real_.outputLine(jobId, stream, chunk);
  }
  Result<void> faultNotice(std::string_view jobId, std::string_view chunk) override {
    return real_.faultNotice(jobId, chunk);
  }
  Result<void> inventory(std::string_view jobId, Json document) override {
    return real_.inventory(jobId, std::move(document));
  }
  Result<void> artifact(std::string_view jobId, std::string_view name, std::string_view mediaType,
                        std::string_view bytes) override {
    return real_.artifact(jobId, name, mediaType, bytes);
  }
  Result<void> artifactFile(std::string_view jobId, std::string_view name,
                            std::string_view mediaType, platform::ReadableFile& file) override {
    return real_.artifactFile(jobId, name, mediaType, file);
  }
  void completion(std::string_view jobId, std::int32_t exitCode,
                  const std::optional<Error>& error) override {
    real_.completion(jobId, exitCode, error);
    std::lock_guard lock(mu_);
    if (exitCode != 0) failed_ = true;
    done_ = Steady::now();
    cv_.notify_all();
  }

  // Waits for the next completion; its time, or none after a failed job or a minute.
  std::optional<Steady::time_point> next() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(60), [&] { return done_.has_value(); })) {
      return std::nullopt;
    }
    auto at = *done_;
    done_.reset();
    if (failed_) return std::nullopt;
    return at;
  }

 private:
  SessionReporter real_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Steady::time_point> done_;
  bool failed_ = false;
};

// The floor's poster: one easy handle, its connection kept alive.
class WarmPoster {
 public:
  WarmPoster(const std::string& url, const std::string& caFile) : curl_(curl_easy_init()) {
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    headers_ = curl_slist_append(headers_, "Authorization: Bearer bench-token");
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_USERAGENT, "Nuvik-OstrelAgent/0.3.0");
    curl_easy_setopt(curl_, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(
        curl_, CURLOPT_WRITEFUNCTION,
        +[](char*, size_t size, size_t n, void*) -> size_t { return size * n; });
  }
  ~WarmPoster() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  void post(const std::string& body) {
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (curl_easy_perform(curl_) != CURLE_OK) TestServer::die("floor POST failed");
  }

 private:
  CURL* curl_;
  curl_slist* headers_ = nullptr;
};

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  TestServer server;
  useStandins();
  const std::string& base = server.url();  // https://127.0.0.1:PORT
  int serverPort = std::atoi(base.c_str() + base.rfind(':') + 1);
  Relay relay(serverPort);
  const std::string url = "https://127.0.0.1:" + std::to_string(relay.port()) + "/status/200";
  char work[] = "/tmp/ostrel-bench-turn-XXXXXX";
  if (::mkdtemp(work) == nullptr) TestServer::die("mkdtemp");
  BenchAgent bench(url, url, work);
  CompletionClock clock(bench.session);
  JobContext jobs{
      .sessionId = "bench-session", .reporter = clock, .clock = systemClock(), .WorkDir = work};
  JobQueue queue(jobs);

  WarmPoster poster(url, server.caFile());
  const std::string outputBody =
      writeCanonical(outputEvent(bench.session, "floor", "stdout", "hi\n"));
  const std::string completedBody = writeCanonical(completedEvent(bench.session, "floor", 0, ""));
  poster.post(outputBody);  // its connection exists
  std::string script = paths::join(work, "bare.cmd");
  if (!platform::writeFile(script, "echo hi\n")) TestServer::die("write script");

  auto runJob = [&](int i) {
    Job job;
    job.ID = "turn-" + std::to_string(i);  // a fresh id, as servers give them
    job.Shell = "cmd";
    job.Script = "echo hi\n";
    auto start = Steady::now();
    queue.submit(std::move(job));
    auto done = clock.next();
    if (!done) TestServer::die("a job did not complete with exit code 0");
    return ms(*done - start);
  };
  auto runFloor = [&] {
    platform::SpawnOptions options;
    options.program = "cmd.exe";
    options.args = {"/d", "/s", "/c", platform::nativePath(script)};
    options.workDir = work;
    options.environment = platform::environment();
    auto start = Steady::now();
    auto child = platform::spawn(options);
    if (!child) TestServer::die("spawn");
    char buf[256];
    for (;;) {
      auto n = (*child)->stdoutPipe().read(buf, sizeof buf);
      if (!n || *n == 0) break;
    }
    auto exited = (*child)->waitUntil(Steady::now() + std::chrono::seconds(10));
    if (!exited || !*exited) TestServer::die("the bare start did not end");
    poster.post(outputBody);
    poster.post(completedBody);
    return ms(Steady::now() - start);
  };

  for (int i = 0; i < kWarmJobs; ++i) runJob(i);
  const int settled = relay.accepted();
  // Rounds of the two alternate, so that both see the same load.
  std::vector<double> agentTimes, floorTimes;
  for (int i = 0; i < kRounds; ++i) {
    agentTimes.push_back(runJob(i));
    floorTimes.push_back(runFloor());
  }
  // The floor's poster opened no connection meanwhile: its one was made before `settled`.
  const double opened = static_cast<double>(relay.accepted() - settled) / kRounds;
  std::error_code ec;
  stdfs::remove_all(work, ec);

  double agentMs = median(agentTimes), floorMs = median(floorTimes);
  std::printf(
      "one-line job, delivery to completion: agent %.3f ms, bare spawn and two kept-alive posts "
      "%.3f ms (medians of %d); connections opened in %d jobs: %d\n",
      agentMs, floorMs, kRounds, kRounds, relay.accepted() - settled);
  bool ok = true;
  ok &= verdict("connections opened per job", opened, "0", opened == 0);
  ok &= verdict("job turnaround / bare spawn and two posts", agentMs / floorMs, "<= 1.2",
                agentMs / floorMs <= 1.2);
  return ok ? 0 : 1;
}
