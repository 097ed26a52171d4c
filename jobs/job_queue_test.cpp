#include "jobs/job_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "jobs/admission.h"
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

  // Holds up the report of the job `id`, like a job that runs for a long time, until release().
  void holdReportOf(std::string id) {
    reporter.setHold([this, id](const SentEvent& e) {
      if (e.jobId != id) return;
      std::unique_lock lock(mu_);
      holding_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    });
  }
  // Waits until the held job reports, so that the worker has taken it off the queue.
  bool waitUntilHolding() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return holding_; });
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  // Releases the held job when it goes, so that a failed assertion never leaves the queue's
  // worker waiting: declare it after the queue.
  struct ReleaseOnExit {
    JobQueueTest* test;
    ~ReleaseOnExit() { test->release(); }
  };
  // The jobs that ran, in order: execute refused each by its risk level.
  std::vector<std::string> ran() const {
    std::vector<std::string> out;
    for (const auto& e : reporter.events()) {
      if (e.exitCode == -3) out.push_back(e.jobId);
    }
    return out;
  }

  test::RecordingReporter reporter;
  JobContext ctx{.reporter = reporter, .clock = systemClock()};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool holding_ = false;
  bool released_ = false;
};

TEST_F(JobQueueTest, AFloodFillsTheQueueAndTheRestCompleteAtOnceWithoutRunning) {
  holdReportOf("job-0");
  constexpr std::size_t kLength = 4;
  {
    JobQueue queue(ctx, {.jobs = kLength});
    ReleaseOnExit releaseOnExit{this};
    queue.submit(refusedJob("job-0"));
    // The worker has taken job-0, so the queue holds exactly the jobs delivered after it.
    ASSERT_TRUE(waitUntilHolding());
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
  }  // job-0 is released; the queue runs what waits, then ends its worker

  auto all = completions();
  ASSERT_EQ(all.size(), 11u);
  for (const auto& [id, reports] : all) EXPECT_EQ(reports.size(), 1u) << id;
  // Queued jobs ran in delivery order.
  EXPECT_EQ(ran(), (std::vector<std::string>{"job-0", "job-1", "job-2", "job-3", "job-4"}));
}

// The queue's memory is bounded by what the waiting jobs hold, whatever their shape: a long
// script, a list of many empty files. A job that does not fit completes at once; a smaller one
// after it may still fit.
TEST_F(JobQueueTest, WaitingJobsAreBoundedByTheBytesTheyHold) {
  Job script = refusedJob("script");
  script.Script.assign(200000, 'x');
  Job files = refusedJob("files");
  for (int i = 0; i < 100000; ++i) files.Files.push_back("", "");  // `{}` elements
  Job big = refusedJob("big");
  big.Script.assign(300000, 'x');
  Job bare = refusedJob("bare");
  const std::size_t limit = heldBytes(script) + heldBytes(files) + heldBytes(bare);
  ASSERT_GT(heldBytes(big), heldBytes(files) + heldBytes(bare));

  holdReportOf("first");
  {
    JobQueue queue(ctx, {.jobs = 64, .bytes = limit});
    ReleaseOnExit releaseOnExit{this};
    queue.submit(refusedJob("first"));
    ASSERT_TRUE(waitUntilHolding());
    // Moved in, so that each holds what it held when the limit was computed.
    queue.submit(std::move(script));
    queue.submit(std::move(big));  // does not fit beside the script
    queue.submit(std::move(files));
    queue.submit(std::move(bare));     // fills the queue to its last byte
    queue.submit(refusedJob("late"));  // no room left, not even for a bare job

    auto early = completions();
    ASSERT_EQ(early.size(), 2u);
    for (const char* id : {"big", "late"}) {
      ASSERT_EQ(early[id].size(), 1u) << id;
      EXPECT_EQ(early[id][0].exitCode, -1) << id;
    }
    EXPECT_EQ(early["big"][0].error, queueBytesFullText(1, limit));
    EXPECT_EQ(early["late"][0].error,
              "job queue full: 3 jobs waiting (limit " + std::to_string(limit) + " bytes)");
  }
  EXPECT_EQ(ran(), (std::vector<std::string>{"first", "script", "files", "bare"}));
  EXPECT_EQ(queueBytesFullText(2, kJobQueueBytes), "job queue full: 2 jobs waiting (limit 64 MiB)");
}

TEST_F(JobQueueTest, AStopCompletesEveryWaitingAndLaterJobOnceAndLetsTheRunningOneEnd) {
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false;
  bool release = false;
  reporter.setHold([&](const SentEvent& e) {
    if (e.jobId != "running") return;
    std::unique_lock lock(mu);
    holding = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  std::stop_source stop;
  ctx.stop = stop.get_token();
  JobQueue queue(ctx);
  queue.submit(refusedJob("running"));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return holding; }));
  }
  queue.submit(refusedJob("waiting-1"));
  queue.submit(refusedJob("waiting-2"));

  stop.request_stop();
  queue.stop();
  queue.submit(refusedJob("late"));
  // The waiting and the late jobs are told at once, in delivery order, while the running one
  // still runs.
  std::vector<std::string> told;
  for (const auto& e : reporter.events()) {
    told.push_back(e.jobId);
    EXPECT_EQ(e.exitCode, -1) << e.jobId;
    EXPECT_EQ(e.error, "the agent was stopped") << e.jobId;
  }
  EXPECT_EQ(told, (std::vector<std::string>{"waiting-1", "waiting-2", "late"}));
  EXPECT_FALSE(queue.waitUntilStopped(std::chrono::steady_clock::now() + 10ms));

  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(queue.waitUntilStopped(std::chrono::steady_clock::now() + 60s));
  auto all = completions();
  ASSERT_EQ(all.size(), 4u);
  for (const auto& [id, reports] : all) EXPECT_EQ(reports.size(), 1u) << id;
  EXPECT_EQ(all["running"][0].exitCode, -3);  // its own end, reported by the job itself
}

TEST_F(JobQueueTest, AJobTakenUpAfterTheStopDoesNotRun) {
  std::stop_source stop;
  stop.request_stop();
  ctx.stop = stop.get_token();
  Job job;
  job.ID = "after";
  job.Script = "echo never";  // would run (and fail) without the stop
  execute(ctx, job);
  auto reports = completions();
  ASSERT_EQ(reports["after"].size(), 1u);
  EXPECT_EQ(reports["after"][0].exitCode, -1);
  EXPECT_EQ(reports["after"][0].error, "the agent was stopped");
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
