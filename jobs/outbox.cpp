/*
 * Implements Outbox with one mutex guarding all of its state. push gives each document a rising
 * seq and, at the first push, starts the sender task running run(), which pops items in order,
 * sends each one through sendWithRetries and advances doneSeq_. flush waits on progress_ until
 * doneSeq_ reaches the job's lastSeq. pause sleeps on changed_ between tries and returns false
 * once the job's bound or the stop has passed. generation_ is bumped whenever a bound starts or
 * the stop moves, so a sleeping pause checks again.
 */
#include "jobs/outbox.h"

#include <algorithm>
#include <utility>

namespace ostrel {

Outbox::Outbox(Clock& clock, Send sendQueued, DeliveryLimits limits, StartTask startTask)
    : clock_(clock),
      sendQueued_(std::move(sendQueued)),
      limits_(limits),
      startTask_(std::move(startTask)) {}

Outbox::~Outbox() {
  {
    std::lock_guard lock(mu_);
    shutdown_ = true;
    stopped_ = true;
    // With the deadline at min, expired() is true for every item, so run drains the rest of the
    // queue untried. It returns once the queue is empty because shutdown_ is set.
    stopDeadline_ = Clock::time_point::min();
    ++generation_;
  }
  queued_.notify_all();
  progress_.notify_all();
  changed_.notify_all();
  if (sender_) sender_->join();
}

Outbox::JobState& Outbox::stateOf(std::string_view jobId) {
  auto it = jobs_.find(jobId);
  if (it == jobs_.end()) it = jobs_.emplace(std::string(jobId), JobState{}).first;
  return it->second;
}

void Outbox::startBound(JobState& job) {
  if (job.bound) return;
  // The bound is set only once per job. The generation bump wakes pauses that are already sleeping
  // so they recompute their wake time.
  job.bound = clock_.now() + limits_.deliveryBound;
  ++generation_;
  changed_.notify_all();
}

bool Outbox::expired(std::string_view jobId) {
  auto now = clock_.now();
  if (stopped_ && now >= stopDeadline_) return true;
  auto it = jobs_.find(jobId);
  return it != jobs_.end() && it->second.bound && now >= *it->second.bound;
}

void Outbox::push(std::string_view jobId, std::string document, bool mayDrop) {
  Lock lock(mu_);
  // If startTask fails, sender_ stays empty and the next push tries to start it again.
  if (!sender_ && !shutdown_) {
    if (Result<std::thread> started = startTask_([this] { run(); }); started) {
      sender_ = std::move(*started);
    }
  }
  JobState& job = stateOf(jobId);
  if (!sender_) {
    // No task to send from: the report goes out on the caller's task, still in its order there.
    lock.unlock();
    (void)sendWithRetries(
        limits_.retry, [&] { return sendQueued_(document); },
        [&](std::chrono::milliseconds delay) { return pause(jobId, delay); });
    return;
  }
  const std::size_t size = document.size();
  // Room is waited for while the sender gets its documents through (a slow server slows the
  // script down, as a pipe would), never while it is failing.
  while (unsentBytes_ > 0 && unsentBytes_ + size > limits_.maxUnsentBytes) {
    // Notices are not made to wait for room and may take the queue past maxUnsentBytes.
    if (!mayDrop) break;
    if (failing_ || stopped_) {
      ++job.dropped;
      return;
    }
    ++roomWaiters_;
    progress_.wait(lock);
    --roomWaiters_;
  }
  if (stopped_ && expired(jobId)) {
    if (mayDrop) ++job.dropped;
    return;
  }
  job.lastSeq = nextSeq_;
  queue_.push_back(Item{nextSeq_++, std::string(jobId), std::move(document)});
  unsentBytes_ += size;
  // The sender is woken only while it waits for work.
  if (senderIdle_) queued_.notify_one();
}

void Outbox::flush(std::string_view jobId) {
  Lock lock(mu_);
  JobState& job = stateOf(jobId);
  startBound(job);
  // A job with nothing queued has lastSeq 0, so the flush returns at once.
  while (doneSeq_ < job.lastSeq) {
    // Recording the awaited seq lets run wake progress_ only when the lowest waiting flush can
    // finish.
    auto waiting = flushWaits_.insert(job.lastSeq);
    progress_.wait(lock);
    flushWaits_.erase(waiting);
  }
}

ExchangeResult<void> Outbox::sendNow(std::string_view jobId, const Attempt& attempt) {
  {
    std::lock_guard lock(mu_);
    startBound(stateOf(jobId));
  }
  return sendWithRetries(limits_.retry, attempt,
                         [&](std::chrono::milliseconds delay) { return pause(jobId, delay); });
}

std::uint64_t Outbox::takeDropped(std::string_view jobId) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(jobId);
  if (it == jobs_.end()) return 0;
  return std::exchange(it->second.dropped, 0);
}

void Outbox::forget(std::string_view jobId) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(jobId);
  // Kept while documents of the job are still queued (a report made after its completion).
  if (it != jobs_.end() && doneSeq_ >= it->second.lastSeq) jobs_.erase(it);
}

void Outbox::stop(Clock::time_point deliverUntil) {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    // Taking the minimum means a later stop can only bring the deadline closer.
    stopDeadline_ = std::min(stopDeadline_, deliverUntil);
    ++generation_;
  }
  progress_.notify_all();
  changed_.notify_all();
}

bool Outbox::pause(std::string_view jobId, std::chrono::milliseconds delay) {
  Lock lock(mu_);
  // Only a failure on the sender task marks the outbox as failing. Pushers waiting for room are
  // woken so they see failing_ and drop their lines.
  const bool sender = sender_ && sender_->get_id() == std::this_thread::get_id();
  if (sender && !failing_) {
    failing_ = true;  // lines that find no room are dropped from now on
    progress_.notify_all();
  }
  const Clock::time_point retryAt = clock_.now() + delay;
  for (;;) {
    if (stopped_) return false;
    auto it = jobs_.find(jobId);
    Clock::time_point bound = Clock::time_point::max();
    if (it != jobs_.end() && it->second.bound) bound = *it->second.bound;
    Clock::time_point now = clock_.now();
    // The bound is checked before the retry time, so a passed bound gives up even when the retry
    // time has also been reached.
    if (now >= bound) return false;
    if (now >= retryAt) return true;
    // The wait ends early when generation_ changes (a new bound or a stop), and the loop then
    // rechecks both times.
    const std::uint64_t seen = generation_;
    (void)clock_.waitUntil(
        std::min(retryAt, bound), [&](std::chrono::steady_clock::time_point limit) {
          return changed_.wait_until(lock, limit, [&] { return generation_ != seen; });
        });
  }
}

void Outbox::run() {
  Lock lock(mu_);
  for (;;) {
    senderIdle_ = true;
    queued_.wait(lock, [&] { return shutdown_ || !queue_.empty(); });
    senderIdle_ = false;
    // The queue is empty here only after shutdown_, which ends the sender.
    if (queue_.empty()) return;
    Item item = std::move(queue_.front());
    queue_.pop_front();
    if (!expired(item.jobId)) {
      lock.unlock();
      (void)sendWithRetries(
          limits_.retry, [&] { return sendQueued_(item.document); },
          [&](std::chrono::milliseconds delay) { return pause(item.jobId, delay); });
      lock.lock();
    }
    // failing_ is cleared after each item, whether it was sent or given up, so lines that find no
    // room wait again instead of being dropped.
    failing_ = false;
    // The item's bytes counted toward the limit until its try ended.
    unsentBytes_ -= item.document.size();
    doneSeq_ = item.seq;
    // progress_ is woken only when someone waits for room or some flush's seq has been reached.
    if (roomWaiters_ > 0 || (!flushWaits_.empty() && *flushWaits_.begin() <= doneSeq_)) {
      progress_.notify_all();
    }
  }
}

}  // namespace ostrel
