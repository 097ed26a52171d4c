// The way a job's reports travel to the server: in the order they were made, sent again after a
// failure the server did not decide (see protocol/retry.h), with the memory and the time they
// may take bounded, so that reading a job's output never waits for a server that is down.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/task.h"
#include "protocol/retry.h"

namespace ostrel {

// How much output may wait for the server, and for how long a job's reports are tried once the
// job has ended (its first report that must wait for delivery: an artifact, the inventory, the
// completion).
inline constexpr std::size_t kMaxUnsentOutputBytes = 8 * 1024 * 1024;
inline constexpr std::chrono::minutes kDeliveryBound{10};

struct DeliveryLimits {
  std::size_t maxUnsentBytes = kMaxUnsentOutputBytes;
  Clock::time_point::duration deliveryBound = kDeliveryBound;
  RetrySchedule retry;
};

// Reports of any number of jobs on their way. Queued reports (output lines and notices) are sent
// one at a time, in the order they were queued, by one sender task that lives as long as the
// outbox (so its connection stays warm from job to job); reports that must be sent before the
// caller goes on (artifacts, the inventory, the completion) are sent on the caller's task after
// that job's queue was flushed. A transient failure is followed by another try of the same bytes
// after retryDelay; a final one drops that report and delivery goes on.
//
// Bounds: queued documents hold at most `maxUnsentBytes`; while the sender makes progress a new
// one waits for room, but while it is failing (or after a stop) the new one is dropped and
// counted for its job. A job's delivery bound starts with its first flush or sendNow; once it has
// passed, nothing of that job is tried again, and what is still queued is dropped untried.
//
// Safe for use by every task at once. The clock times the pauses and the bound; the sender task
// is started with `startTask` at the first push (when it cannot be started, push sends on the
// caller's task instead).
class Outbox {
 public:
  using Send = std::function<ExchangeResult<void>(std::string_view document)>;

  // `sendQueued` sends one queued document.
  Outbox(Clock& clock, Send sendQueued, DeliveryLimits limits = {},
         StartTask startTask = startThread);
  // Stops (anything still queued is dropped) and waits for the sender's current try.
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Queues `document` for job `jobId`. With `mayDrop` (an output line) it may be dropped as
  // described above; a notice of the agent's own is always queued.
  void push(std::string_view jobId, std::string document, bool mayDrop);

  // Starts the job's delivery bound (at its first call) and waits until everything queued for
  // the job so far has been sent or dropped.
  void flush(std::string_view jobId);

  // Sends with `attempt` on the caller's task, trying again after transient failures while the
  // job's delivery bound (started here at the latest) has not passed; once past it, or after a
  // stop, it is tried once. Does not flush.
  [[nodiscard]] ExchangeResult<void> sendNow(std::string_view jobId, const Attempt& attempt);

  // Output lines of the job dropped since the last call.
  [[nodiscard]] std::uint64_t takeDropped(std::string_view jobId);

  // Forgets the job's bound and counts: its last report was made.
  void forget(std::string_view jobId);

  // An orderly stop: from now on nothing is tried again and nothing waits between tries; queued
  // documents still get one try each until `deliverUntil` and are dropped after it; sendNow tries
  // once. Any task, at any time; a later call may only bring `deliverUntil` closer.
  void stop(Clock::time_point deliverUntil);

 private:
  struct Item {
    std::uint64_t seq = 0;
    std::string jobId;
    std::string document;
  };
  struct JobState {
    std::optional<Clock::time_point> bound;
    std::uint64_t lastSeq = 0;  // of its last queued document
    std::uint64_t dropped = 0;
  };
  using Lock = std::unique_lock<std::mutex>;

  void run();
  JobState& stateOf(std::string_view jobId);
  void startBound(JobState& job);
  // Whether the job's reports are past trying (its bound or the stop's end passed).
  bool expired(std::string_view jobId);
  // The pause before another try of a report of `jobId`: false to give up.
  bool pause(std::string_view jobId, std::chrono::milliseconds delay);

  Clock& clock_;
  const Send sendQueued_;
  const DeliveryLimits limits_;
  const StartTask startTask_;

  std::mutex mu_;
  // Each waits for its own event, so that a sent line wakes nobody who does not need it: the
  // sender waits on `queued_` for work (woken only while it is idle), pushers waiting for room
  // and flushers on `progress_` (woken only while one of them waits, a flusher only once its
  // documents are through), a pause on `changed_` for a bound or the stop.
  std::condition_variable queued_;
  std::condition_variable progress_;
  std::condition_variable changed_;
  bool senderIdle_ = false;
  int roomWaiters_ = 0;
  std::multiset<std::uint64_t> flushWaits_;  // the seq each waiting flusher waits for
  std::uint64_t generation_ = 0;             // bumped whenever a bound or the stop changes
  std::deque<Item> queue_;
  std::size_t unsentBytes_ = 0;  // queued, and the one being sent
  std::uint64_t nextSeq_ = 1;
  std::uint64_t doneSeq_ = 0;  // every document up to this one was sent or dropped
  bool failing_ = false;       // the sender's current document failed and waits to be tried again
  bool stopped_ = false;
  Clock::time_point stopDeadline_ = Clock::time_point::max();
  bool shutdown_ = false;
  std::map<std::string, JobState, std::less<>> jobs_;
  std::optional<std::thread> sender_;
};

}  // namespace ostrel
