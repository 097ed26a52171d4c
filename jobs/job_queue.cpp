#include "jobs/job_queue.h"

#include <algorithm>
#include <utility>

#include "base/units.h"
#include "jobs/admission.h"
#include "jobs/exit_codes.h"
#include "jobs/job_report.h"

namespace ostrel {

std::string queueFullText(std::size_t waiting) {
  return "job queue full: " + std::to_string(waiting) + " jobs waiting";
}

std::string queueBytesFullText(std::size_t waiting, std::size_t limitBytes) {
  std::string limit = limitBytes % kMiB == 0 ? std::to_string(limitBytes / kMiB) + " MiB"
                                             : std::to_string(limitBytes) + " bytes";
  return queueFullText(waiting) + " (limit " + limit + ")";
}

JobQueue::JobQueue(JobContext& ctx, JobQueueLimits limits, RunJob run)
    : ctx_(ctx), limits_(limits), run_(std::move(run)) {
  if (!run_) run_ = [this](Job job) { execute(ctx_, std::move(job)); };
}

JobQueue::~JobQueue() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  ready_.notify_all();
  if (worker_) worker_->join();
}

void JobQueue::submit(Job job) {
  std::optional<Error> refusal;
  {
    std::lock_guard lock(mu_);
    job.Admission = ++admissions_;
    if (stopped_) {
      refusal = agentStopped().error;
    } else if (!worker_) {
      Result<std::thread> started = ctx_.startTask([this] { work(); });
      if (started) {
        worker_ = std::move(*started);
      } else {
        refusal = Error{"could not start the job worker: " + started.error().text};
      }
    }
    if (!refusal) {
      std::size_t bytes = heldBytes(job);
      if (waiting_.size() >= limits_.jobs) {
        refusal = Error{queueFullText(waiting_.size())};
      } else if (bytes > limits_.bytes - std::min(waitingBytes_, limits_.bytes)) {
        refusal = Error{queueBytesFullText(waiting_.size(), limits_.bytes)};
      } else {
        waiting_.push_back(Waiting{std::move(job), bytes});
        waitingBytes_ += bytes;
      }
    }
  }
  if (refusal) {
    turnAway(job, *refusal);
    return;
  }
  ready_.notify_one();
}

void JobQueue::stop() {
  std::deque<Waiting> turnedAway;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    turnedAway.swap(waiting_);
    waitingBytes_ = 0;
  }
  ready_.notify_all();
  for (const Waiting& waiting : turnedAway) turnAway(waiting.job, *agentStopped().error);
}

void JobQueue::turnAway(const Job& job, const Error& why) {
  // Sent like every other report, off this task: the poll loop never waits for the server.
  ctx_.reporter.completionLater(JobRun{job.ID, job.Admission}, kExitLocalFailure, why);
}

bool JobQueue::waitUntilStopped(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu_);
  if (!worker_) return true;
  if (!ended_.wait_until(lock, until, [&] { return workerEnded_; })) return false;
  std::thread worker = std::move(*worker_);
  worker_.reset();
  lock.unlock();
  worker.join();
  return true;
}

void JobQueue::work() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [&] { return stopping_ || stopped_ || !waiting_.empty(); });
      if (waiting_.empty()) {  // stopping, and nothing left to run
        workerEnded_ = true;
        ended_.notify_all();
        return;
      }
      job = std::move(waiting_.front().job);
      waitingBytes_ -= waiting_.front().bytes;
      waiting_.pop_front();
    }
    run_(std::move(job));
  }
}

}  // namespace ostrel
