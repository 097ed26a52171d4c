// Job turnaround on warm connections: jobs with a one-line script, one after the other, through
// the job queue as the poll loop hands them over. Counts the connections the agent opens per job
// once it has settled (goal: 0; they are counted at a TCP relay in front of the server), and
// times each job from its delivery to the moment its completion report has been answered,
// against the floor: a bare start of the same stand-in interpreter, its output read to the end
// and its exit seen, then an output event and a completion event posted on a kept-alive
// connection. Goal: at most 1.2 times the floor. Each job has an id of its own, as a server
// gives them, so there is no earlier job directory of the same id to remove first.
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "bench/job_start_harness.h"
#include "jobs/job_queue.h"
#include "protocol/events.h"

namespace {

using namespace ostrel;
using namespace ostrel::bench;

constexpr int kWarmJobs = 3;
constexpr int kRounds = 40;

// Reports through the session and notes when each completion report has been answered.
class CompletionClock final : public ForwardingReporter {
 public:
  using ForwardingReporter::ForwardingReporter;

  void completion(const JobRun& job, std::int32_t exitCode,
                  const std::optional<Error>& error) override {
    ForwardingReporter::completion(job, exitCode, error);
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
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Steady::time_point> done_;
  bool failed_ = false;
};

}  // namespace

int main() {
  BenchWorld world("ostrel-bench-turn");
  const std::string& work = world.work;
  Relay relay(world.server.port());
  const std::string url = relay.url("/status/200");
  BenchAgent bench(url, url, work);
  CompletionClock clock(bench.session);
  JobContext jobs = bench.contextFor(clock);
  JobQueue queue(jobs);

  // The floor's poster.
  KeptAliveClient poster(url, world.server.caFile());
  const std::string outputBody =
      writeCanonical(outputEvent(bench.session, "floor", "stdout", "hi\n"));
  const std::string completedBody = writeCanonical(completedEvent(bench.session, "floor", 0, ""));
  poster.post(outputBody);  // its connection exists
  BareStart bare(work);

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
    auto start = Steady::now();
    auto child = bare.spawn();
    char buf[256];
    for (;;) {
      auto n = child->stdoutPipe().read(buf, sizeof buf);
      if (!n || *n == 0) break;
    }
    auto exited = child->waitUntil(Steady::now() + std::chrono::seconds(10));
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
