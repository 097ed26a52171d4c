#include "protocol/outbox.h"

#include <algorithm>
#include <utility>

#include "platform/http.h"

namespace ostrel {
namespace {

Result<void> notTried(std::string_view text) { return fail(std::string(text)); }

}  // namespace

Outbox::Outbox(Clock& clock, Send sendQueued, DeliveryLimits limits, StartTask startTask, Lost lost)
    : clock_(clock),
      sendQueued_(std::move(sendQueued)),
      limits_(limits),
      startTask_(std::move(startTask)),
      lost_(std::move(lost)) {}

Outbox::~Outbox() {
  {
    std::lock_guard lock(mu_);
    shutdown_ = true;
    stopped_ = true;
    cutoff_ = true;
    stopLinesUntil_ = Clock::time_point::min();
  }
  wake_.notify_all();
  progress_.notify_all();
  if (senderTask_) senderTask_->join();
}

std::size_t Outbox::queuedBytes(const JobRun& job, std::string_view document) {
  return sizeof(Item) + job.id.size() + document.size();
}

Outbox::JobState& Outbox::stateOf(const Key& key) {
  auto it = jobs_.find(key);
  if (it == jobs_.end()) it = jobs_.emplace(key, JobState{}).first;
  return it->second;
}

void Outbox::startBound(JobState& job) {
  if (job.bound) return;
  job.bound = clock_.now() + limits_.deliveryBound;
  wake_.notify_all();
}

Clock::time_point Outbox::limitOf(const Key& key, Queued kind) {
  if (cutoff_) return Clock::time_point::min();
  Clock::time_point limit = Clock::time_point::max();
  if (kind != Queued::Completion && stopped_) limit = stopLinesUntil_;
  auto it = jobs_.find(key);
  if (it != jobs_.end()) {
    if (it->second.bound) limit = std::min(limit, *it->second.bound);
    if (kind == Queued::Line && it->second.linesUntil) {
      limit = std::min(limit, *it->second.linesUntil);
    }
  }
  return limit;
}

bool Outbox::expired(const Key& key, Queued kind) {
  // A completion is tried at least once, whatever bound has passed, until the cutoff.
  if (kind == Queued::Completion) return cutoff_;
  return clock_.now() >= limitOf(key, kind);
}

bool Outbox::pastBound(const JobRun& job) {
  std::lock_guard lock(mu_);
  return clock_.now() >= limitOf(keyOf(job), Queued::Completion);
}

void Outbox::push(const JobRun& job, std::string document, Queued kind) {
  Lock lock(mu_);
  if (!senderTask_ && !shutdown_) {
    if (Result<std::thread> started = startTask_([this] { run(); }); started) {
      senderTask_ = std::move(*started);
    }
  }
  Key key = keyOf(job);
  if (kind == Queued::Completion) startBound(stateOf(key));
  if (expired(key, kind)) {
    if (kind == Queued::Line) ++stateOf(key).dropped;
    if (kind == Queued::Completion && lost_) {
      lock.unlock();
      lost_(Error{std::string(platform::kGivenUpText)});
    }
    return;
  }
  if (!senderTask_) {
    // No task to send from: the report goes out on the caller's task, still in its order there.
    lock.unlock();
    Result<void> sent = sendWithPauses(key, kind, [&] { return sendQueued_(document); });
    if (!sent && kind == Queued::Completion && lost_) lost_(sent.error());
    return;
  }
  const std::size_t bytes = queuedBytes(job, document);
  // Room is waited for while the sender gets its documents through (a slow server slows the
  // script down, as a pipe would), never while it is failing, after a stop or once the run's
  // output is cut off.
  while (unsentBytes_ > 0 && unsentBytes_ + bytes > limits_.maxUnsentBytes) {
    if (kind == Queued::Completion) break;
    if (kind == Queued::Notice) {
      // Notices are few of each kind; a repeat of one still queued adds nothing.
      for (const Item& item : queue_) {
        if (item.kind == Queued::Notice && item.key == key && item.document == document) return;
      }
      break;
    }
    JobState& state = stateOf(key);
    if (sender_ == Sender::Failing || stopped_ || state.cut) {
      ++state.dropped;
      return;
    }
    ++roomWaiters_;
    progress_.wait(lock);
    --roomWaiters_;
  }
  ++stateOf(key).pending;
  Item item{std::move(key), std::move(document), kind, bytes};
  if (kind == Queued::Completion && stopped_) {
    // After a stop the completions go first, in the order they came.
    auto at = std::find_if(queue_.begin(), queue_.end(),
                           [](const Item& queued) { return queued.kind != Queued::Completion; });
    queue_.insert(at, std::move(item));
  } else {
    queue_.push_back(std::move(item));
  }
  unsentBytes_ += bytes;
  // The pauses wait on the same wake-up and look at their limits again: no harm done.
  if (sender_ == Sender::Idle) wake_.notify_all();
}

void Outbox::flush(const JobRun& job) {
  Lock lock(mu_);
  const Key key = keyOf(job);
  startBound(stateOf(key));
  ++flushWaiters_;
  for (;;) {
    auto it = jobs_.find(key);
    if (it == jobs_.end() || it->second.pending == 0) break;
    if (!stopped_) {
      progress_.wait(lock);
      continue;
    }
    // After a stop the completion that follows must keep its time.
    if (clock_.now() >= stopLinesUntil_) break;
    (void)clock_.waitUntil(stopLinesUntil_, [&](std::chrono::steady_clock::time_point limit) {
      (void)progress_.wait_until(lock, limit);
      return true;
    });
  }
  --flushWaiters_;
}

Result<void> Outbox::sendNow(const JobRun& job, const Attempt& attempt, bool last) {
  const Key key = keyOf(job);
  {
    std::lock_guard lock(mu_);
    startBound(stateOf(key));
    if (!last && clock_.now() >= limitOf(key, Queued::Completion)) {
      return notTried(cutoff_ ? platform::kGivenUpText : kBoundPassedText);
    }
  }
  return sendWithPauses(key, Queued::Completion, attempt);
}

std::uint64_t Outbox::takeDropped(const JobRun& job) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(keyOf(job));
  if (it == jobs_.end()) return 0;
  return std::exchange(it->second.dropped, 0);
}

void Outbox::forget(const JobRun& job) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(keyOf(job));
  // Kept while documents of the run are still queued (a report made after its completion).
  if (it != jobs_.end() && it->second.pending == 0) jobs_.erase(it);
}

void Outbox::cutOff(const JobRun& job) {
  {
    std::lock_guard lock(mu_);
    stateOf(keyOf(job)).cut = true;
  }
  progress_.notify_all();
}

void Outbox::dropQueuedAfter(const JobRun& job, Clock::time_point until) {
  {
    std::lock_guard lock(mu_);
    JobState& state = stateOf(keyOf(job));
    state.linesUntil = state.linesUntil ? std::min(*state.linesUntil, until) : until;
  }
  wake_.notify_all();
}

void Outbox::stop(Clock::time_point linesUntil) {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    stopLinesUntil_ = std::min(stopLinesUntil_, linesUntil);
    // A queued completion is the whole story of its run (a job turned away or stopped while it
    // waited): it may overtake the lines of other runs.
    std::stable_partition(queue_.begin(), queue_.end(),
                          [](const Item& item) { return item.kind == Queued::Completion; });
  }
  progress_.notify_all();
  wake_.notify_all();
}

void Outbox::giveUp() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cutoff_ = true;
    stopLinesUntil_ = Clock::time_point::min();
  }
  progress_.notify_all();
  wake_.notify_all();
}

bool Outbox::waitUntilEmpty(Clock::time_point until) {
  Lock lock(mu_);
  ++emptyWaiters_;
  while ((!queue_.empty() || sender_ != Sender::Idle) && clock_.now() < until) {
    (void)clock_.waitUntil(until, [&](std::chrono::steady_clock::time_point limit) {
      (void)progress_.wait_until(lock, limit);
      return true;
    });
  }
  --emptyWaiters_;
  return queue_.empty() && sender_ == Sender::Idle;
}

Result<void> Outbox::sendWithPauses(const Key& key, Queued kind, const Attempt& attempt,
                                    bool bySender) {
  bool afterStop = false;
  return sendWithRetries(
      limits_.retry,
      [&] {
        {
          std::lock_guard lock(mu_);
          afterStop = stopped_;
        }
        return attempt();
      },
      [&](std::chrono::milliseconds delay) {
        Lock lock(mu_);
        if (bySender && sender_ == Sender::Sending) {
          sender_ = Sender::Failing;  // lines that find no room are dropped from now on
          progress_.notify_all();
        }
        return pause(lock, key, kind, delay, afterStop);
      });
}

Result<void> Outbox::sendQueued(const Item& item) {
  return sendWithPauses(
      item.key, item.kind, [&] { return sendQueued_(item.document); }, true);
}

bool Outbox::pause(Lock& lock, const Key& key, Queued kind, std::chrono::milliseconds delay,
                   bool triedAfterStop) {
  const Clock::time_point retryAt = clock_.now() + delay;
  for (;;) {
    const Clock::time_point limit = limitOf(key, kind);
    const Clock::time_point now = clock_.now();
    if (now >= limit) return false;
    // A stop ends every pause: a report whose try failed before it is tried once more at once.
    if (stopped_) return !triedAfterStop;
    if (now >= retryAt) return true;
    // Woken early when the limit moves (a bound starts, lines are to be dropped, the cutoff) or
    // the stop comes; both only ever bring the end closer.
    (void)clock_.waitUntil(
        std::min(retryAt, limit), [&](std::chrono::steady_clock::time_point wait) {
          return wake_.wait_until(lock, wait,
                                  [&] { return stopped_ || limitOf(key, kind) != limit; });
        });
  }
}

void Outbox::finished(const Item& item, bool dropped) {
  unsentBytes_ -= item.bytes;
  bool runDone = false;
  if (auto it = jobs_.find(item.key); it != jobs_.end()) {
    --it->second.pending;
    if (dropped && item.kind == Queued::Line) ++it->second.dropped;
    runDone = it->second.pending == 0;
    // A queued completion is its run's last report.
    if (runDone && item.kind == Queued::Completion) jobs_.erase(it);
  }
  if (roomWaiters_ > 0 || (flushWaiters_ > 0 && runDone) || (emptyWaiters_ > 0 && queue_.empty())) {
    progress_.notify_all();
  }
}

void Outbox::run() {
  Lock lock(mu_);
  for (;;) {
    sender_ = Sender::Idle;
    wake_.wait(lock, [&] { return shutdown_ || !queue_.empty(); });
    if (queue_.empty()) return;
    Item item = std::move(queue_.front());
    queue_.pop_front();
    sender_ = Sender::Sending;
    const bool dropped = expired(item.key, item.kind);
    std::optional<Error> lost;
    if (!dropped) {
      lock.unlock();
      Result<void> sent = sendQueued(item);
      if (!sent) lost = std::move(sent.error());
      lock.lock();
    } else {
      lost = Error{std::string(platform::kGivenUpText)};
    }
    if (lost && item.kind == Queued::Completion && lost_ && !shutdown_) {
      lock.unlock();
      lost_(*lost);
      lock.lock();
    }
    sender_ = Sender::Idle;
    finished(item, dropped);
  }
}

}  // namespace ostrel
