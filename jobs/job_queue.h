// Delivered jobs wait here, first in first out, for the one job worker that runs them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "jobs/job_context.h"
#include "protocol/records.h"

namespace ostrel {

// How many delivered jobs may wait while one runs. A server that delivers faster than jobs run
// then costs a bounded amount of memory and no extra threads.
inline constexpr std::size_t kJobQueueLength = 64;

// "job queue full: <n> jobs waiting": the completion error of a job that found the queue full.
[[nodiscard]] std::string queueFullText(std::size_t waiting);

// One job worker, started with the first job, runs the queued jobs one after the other through
// `run` (by default execute with the context). submit is called by the poll loop and never waits
// for a job; several tasks may call it at once. Every submitted job gets exactly one completion
// report: from `run`, or from submit itself when the job is turned away.
class JobQueue {
 public:
  using RunJob = std::function<void(Job)>;

  explicit JobQueue(JobContext& ctx, std::size_t capacity = kJobQueueLength, RunJob run = {});
  // Runs the jobs still waiting, then ends the worker (tests; the agent's queue lives for ever).
  ~JobQueue();
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // Queues the job and returns at once. When `capacity` jobs already wait, the job is not run:
  // it completes at once with -1 and queueFullText(capacity). When the worker cannot be started,
  // the job completes with -1 and "could not start the job worker: <system text>"; the next job
  // tries again.
  void submit(Job job);

 private:
  void work();

  JobContext& ctx_;
  const std::size_t capacity_;
  RunJob run_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Job> waiting_;
  bool stopping_ = false;
  std::optional<std::thread> worker_;
};

}  // namespace ostrel
