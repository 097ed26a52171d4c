// Delivered jobs wait here, first in first out, for the one job worker that runs them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "jobs/job_context.h"
#include "protocol/records.h"

namespace ostrel {

// What the delivered jobs waiting while one runs may hold: at most 64 jobs, and at most 64 MiB
// in all (heldBytes of each: its texts and attached files as decoded). A server that delivers
// faster than jobs run then costs a bounded amount of memory and no extra threads, however the
// jobs are shaped, and the stop that ends every waiting job has a bounded list to go through.
// The largest job a poll answer can carry (12 MiB of answer, at most 36 MiB decoded) fits into
// a queue that holds less than 28 MiB.
inline constexpr std::size_t kJobQueueLength = 64;
inline constexpr std::size_t kJobQueueBytes = 64 * 1024 * 1024;

struct JobQueueLimits {
  std::size_t jobs = kJobQueueLength;
  std::size_t bytes = kJobQueueBytes;
};

// The completion error of a job that found the queue full: "job queue full: <n> jobs waiting"
// when `n` jobs wait already, "job queue full: <n> jobs waiting (limit 64 MiB)" when the job
// does not fit into the bytes the queue may hold (the limit in MiB, or in bytes when it is not
// a whole number of MiB).
[[nodiscard]] std::string queueFullText(std::size_t waiting);
[[nodiscard]] std::string queueBytesFullText(std::size_t waiting, std::size_t limitBytes);

// One job worker, started with the first job, runs the queued jobs one after the other through
// `run` (by default execute with the context). submit is called by the poll loop and never waits
// for a job; several tasks may call it at once. Every submitted job is numbered (Job::Admission)
// and gets exactly one completion report: from `run`, or through completionLater when it is
// turned away or stopped while it waits (which, with the SessionReporter, never waits for the
// server).
class JobQueue {
 public:
  using RunJob = std::function<void(Job)>;

  explicit JobQueue(JobContext& ctx, JobQueueLimits limits = {}, RunJob run = {});
  // Runs the jobs still waiting, then ends the worker (tests; the agent's queue lives for ever).
  ~JobQueue();
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // Queues the job and returns at once. When `limits.jobs` jobs already wait, or the job would
  // take the bytes the waiting jobs hold past `limits.bytes`, the job is not run: it completes
  // at once with -1 and queueFullText or queueBytesFullText. A job turned away for its size
  // leaves room for a smaller one after it. When the worker cannot be started,
  // the job completes with -1 and "could not start the job worker: <system text>"; the next job
  // tries again.
  void submit(Job job);

  // Admits nothing more: every job still waiting, and every job submitted from now on, completes
  // with -1 and "the agent was stopped" without running, each report handed over in delivery
  // order (completionLater). The job that runs goes on: it ends through its own stop token
  // (JobContext::stop).
  void stop();

  // After stop: waits until the worker has finished the job it ran and ended, or until `until`.
  // True when the worker has ended (or never started); it has then been joined.
  [[nodiscard]] bool waitUntilStopped(std::chrono::steady_clock::time_point until);

 private:
  void work();
  // The completion of a job that never runs: -1 and `why`, through completionLater.
  void turnAway(const Job& job, const Error& why);

  JobContext& ctx_;
  const JobQueueLimits limits_;
  RunJob run_;
  std::mutex mu_;
  std::condition_variable ready_;
  struct Waiting {
    Job job;
    std::size_t bytes;  // heldBytes(job) when it was queued
  };
  std::deque<Waiting> waiting_;
  std::size_t waitingBytes_ = 0;  // the sum of their bytes
  bool stopping_ = false;         // the destructor runs: the worker ends once nothing waits
  bool stopped_ = false;          // stop() was called: nothing more is admitted
  bool workerEnded_ = false;
  std::uint64_t admissions_ = 0;  // the last Job::Admission given
  std::condition_variable ended_;
  std::optional<std::thread> worker_;
};

}  // namespace ostrel
