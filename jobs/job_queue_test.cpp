#include "jobs/job_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "jobs/testing/recording_reporter.h"
#include "platform/http.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using test::SentEvent;

Job refusedJob(std::string id) {
  Job job;
  job.ID = std::move(id);
  job.RiskLevel = 3;  // execute refuses it at once with its own completion report
  return job;
}

class JobQueueTest : public testing::Test {
 protected:
  // Completion reports per job id.
  std::map<std::string, std::vector<SentEvent>> completions() const {
    std::map<std::string, std::vector<SentEvent>> out;
    for (const auto& e : reporter.events()) {
      if (e.type == "completed") out[e.jobId].push_back(e);
    }
    return out;
  }

  test::RecordingReporter reporter;
  JobContext ctx{.reporter = reporter, .clock = systemClock()};
};

TEST_F(JobQueueTest, AFloodFillsTheQueueAndTheRestCompleteAtOnceWithoutRunning) {
  // The first job's report is held up, like a job that runs for a long time.
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false;
  bool release = false;
  reporter.setHold([&](const SentEvent& e) {
    if (e.jobId != "job-0") return;
    std::unique_lock lock(mu);
    holding = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  constexpr std::size_t kLength = 4;
  {
    JobQueue queue(ctx, kLength);
    queue.submit(refusedJob("job-0"));
    {
      // The worker has taken job-0, so the queue holds exactly the jobs delivered after it.
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return holding; }));
    }
    for (int i = 1; i <= 10; ++i) queue.submit(refusedJob("job-" + std::to_string(i)));

    // The turned-away jobs completed before submit returned, while job-0 still runs.
    auto early = completions();
    EXPECT_EQ(early.size(), 10u - kLength);
    for (int i = kLength + 1; i <= 10; ++i) {
      const auto& reports = early["job-" + std::to_string(i)];
      ASSERT_EQ(reports.size(), 1u) << i;
      EXPECT_EQ(reports[0].exitCode, -1);
      EXPECT_EQ(reports[0].error, "job queue full: 4 jobs waiting");
    }
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
  }  // the queue runs what waits, then ends its worker

  auto all = completions();
  ASSERT_EQ(all.size(), 11u);
  for (const auto& [id, reports] : all) EXPECT_EQ(reports.size(), 1u) << id;
  // Queued jobs ran in delivery order: execute refused each by its risk level.
  std::vector<std::string> ran;
  for (const auto& e : reporter.events()) {
    if (e.exitCode == -3) ran.push_back(e.jobId);
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"job-0", "job-1", "job-2", "job-3", "job-4"}));
}

TEST_F(JobQueueTest, AWorkerThatCannotStartFailsThatJobOnly) {
  ctx.startTask = [](std::function<void()>) -> Result<std::thread> {
    return fail("Resource temporarily unavailable");
  };
  JobQueue queue(ctx);
  queue.submit(refusedJob("first"));
  auto reports = completions();
  ASSERT_EQ(reports["first"].size(), 1u);
  EXPECT_EQ(reports["first"][0].exitCode, -1);
  EXPECT_EQ(reports["first"][0].error,
            "could not start the job worker: Resource temporarily unavailable");

  ctx.startTask = startThread;  // threads are back: the next job runs
  queue.submit(refusedJob("second"));
  ASSERT_TRUE(reporter.waitFor(
      [](const auto& events) { return !events.empty() && events.back().jobId == "second"; }, 60s));
  EXPECT_EQ(reporter.events().back().exitCode, -3);
}

}  // namespace
}  // namespace ostrel
