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
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/task.h"
#include "protocol/job_run.h"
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

// What a queued document is: an output line (may be dropped for want of room), a notice of the
// agent's own (never dropped for room; one identical to a notice of the same run still queued is
// not queued again once the bound is reached), or a completion sent from the queue (a job that
// was turned away or stopped while it waited: it is never dropped untried before the cutoff).
enum class Queued { Line, Notice, Completion };

// Reports of any number of job runs on their way, each run's state kept apart (JobRun: two
// deliveries of one id never share a bound or a count). Queued reports are sent one at a time, in
// the order they were queued, by one sender task that lives as long as the outbox (so its
// connection stays warm from job to job); reports that must be sent before the caller goes on
// (artifacts, the inventory, the completion of a job that ran) are sent on the caller's task
// after that run's queue was flushed. A transient failure is followed by another try of the same
// bytes after retryDelay; a final one drops that report and delivery goes on.
//
// Bounds: queued documents, each counted with its job id and its share of the queue's own
// memory (queuedBytes), hold at most `maxUnsentBytes`; while the sender makes progress a new line
// waits for room, but while it is failing (or after a stop, or once the run's output is cut off)
// the new line is dropped and counted for its run. A run's delivery bound starts with its first
// flush, sendNow or queued completion; once it has passed, nothing of that run is tried again,
// what is still queued is dropped untried (lines counted), no further artifact is tried, and only
// a last report (the completion, the dropped-lines notice) gets its one try.
//
// A stop (stop()): no more waiting between tries. A report whose try failed before the stop is
// tried once more at once; one tried after the stop is not tried again. Queued completions go to
// the front of the queue. Queued lines and notices get one try each until `linesUntil` and are
// dropped after it; completions get theirs until the cutoff (giveUp()), after which everything
// left is dropped and every later report gets at most the one try the cutoff has already ended.
//
// Safe for use by every task at once. The clock times the pauses and the bounds; the sender task
// is started with `startTask` at the first push (when it cannot be started, push sends on the
// caller's task instead).
class Outbox {
 public:
  using Send = std::function<Result<void>(std::string_view document)>;
  // Told, on the sender's task, that a queued completion was given up, with the last failure.
  using Lost = std::function<void(const Error& error)>;

  // `sendQueued` sends one queued document.
  Outbox(Clock& clock, Send sendQueued, DeliveryLimits limits = {},
         StartTask startTask = startThread, Lost lost = {});
  // Stops (anything still queued is dropped) and waits for the sender's current try.
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // What one queued document counts against maxUnsentBytes.
  [[nodiscard]] static std::size_t queuedBytes(const JobRun& job, std::string_view document);

  // Queues `document` for the run. A line may be dropped as described above; a completion
  // starts the run's delivery bound.
  void push(const JobRun& job, std::string document, Queued kind);

  // Starts the run's delivery bound (at its first call) and waits until everything queued for
  // the run so far has been sent or dropped; after a stop at most until its `linesUntil`.
  void flush(const JobRun& job);

  // Sends with `attempt` on the caller's task, trying again after transient failures while the
  // run's delivery bound (started here at the latest) has not passed. Once past it (or after
  // the cutoff) a report that is not `last` is not tried at all (kBoundPassedText); a last one is
  // tried once. Does not flush.
  [[nodiscard]] Result<void> sendNow(const JobRun& job, const Attempt& attempt, bool last);

  // Output lines of the run dropped since the last call.
  [[nodiscard]] std::uint64_t takeDropped(const JobRun& job);

  // Whether the run's delivery bound (or the cutoff) has passed: only a last report is tried.
  [[nodiscard]] bool pastBound(const JobRun& job);

  // Forgets the run's bound and counts: its last report was made.
  void forget(const JobRun& job);

  // The run's output is cut off: a push of it waiting for room ends, its line dropped and
  // counted, and so does every later one that finds no room.
  void cutOff(const JobRun& job);

  // The run's output lines queued and not sent by `until` are dropped untried and counted, and
  // a pause of one of them ends there (its notices keep the delivery bound).
  void dropQueuedAfter(const JobRun& job, Clock::time_point until);

  // The orderly stop, as described above. Any task, at any time; a later call may only bring
  // `linesUntil` closer.
  void stop(Clock::time_point linesUntil);
  // The cutoff: nothing more is tried; what is queued is dropped (queued completions told to
  // `lost`). Only signals: safe from a stop callback.
  void giveUp();

  // Waits until nothing is queued and no queued document is being sent, or until `until`. True
  // when the queue is empty.
  [[nodiscard]] bool waitUntilEmpty(Clock::time_point until);

 private:
  // A run as the outbox keeps it.
  struct Key {
    std::string id;
    std::uint64_t admission = 0;
    auto operator<=>(const Key&) const = default;
  };
  struct Item {
    Key key;
    std::string document;
    Queued kind = Queued::Line;
    std::size_t bytes = 0;  // queuedBytes
  };
  struct JobState {
    std::optional<Clock::time_point> bound;
    std::optional<Clock::time_point> linesUntil;  // dropQueuedAfter
    std::size_t pending = 0;                      // its documents queued or being sent
    std::uint64_t dropped = 0;
    bool cut = false;  // cutOff
  };
  using Lock = std::unique_lock<std::mutex>;

  // What the sender task is doing: waiting for work, sending a queued document, or pausing after
  // a failed try of it (lines that find no room are then dropped instead of waiting).
  enum class Sender { Idle, Sending, Failing };

  static Key keyOf(const JobRun& job) { return Key{std::string(job.id), job.admission}; }
  // The sender task: takes the queued documents one at a time and sends each (sendQueued).
  void run();
  // Sends one queued document on the sender task, with its own loop of tries. Not under the lock.
  Result<void> sendQueued(const Item& item);
  JobState& stateOf(const Key& key);
  void startBound(JobState& job);
  // Whether a document of `kind` of the run is past trying (see pastBound; a completion only
  // after the cutoff). Under the lock.
  bool expired(const Key& key, Queued kind);
  // The time after which a document of `kind` of the run is no longer tried. Under the lock.
  Clock::time_point limitOf(const Key& key, Queued kind);
  // Sends `attempt` with retries for the run on the caller's task: each try notes whether it
  // began after the stop. On the sender task (`bySender`) a failed try also puts the sender in
  // its failing state before the pause.
  Result<void> sendWithPauses(const Key& key, Queued kind, const Attempt& attempt,
                              bool bySender = false);
  // The pause before another try, under `lock`: false to give up.
  bool pause(Lock& lock, const Key& key, Queued kind, std::chrono::milliseconds delay,
             bool triedAfterStop);
  // Accounts for an item that was sent or dropped (`dropped`: untried): counts, wakes waiters.
  // Under the lock.
  void finished(const Item& item, bool dropped);

  Clock& clock_;
  const Send sendQueued_;
  const DeliveryLimits limits_;
  const StartTask startTask_;
  const Lost lost_;

  std::mutex mu_;
  // Two wake-ups, so that a sent line wakes nobody who does not need it. `wake_`: the sender
  // waiting for work (woken by a push only while it is idle) and every pause, woken when a bound
  // or the stop changes (a pause looks at its own limit again). `progress_`: pushers waiting for
  // room, flushers and waitUntilEmpty (woken only while one of them waits, a flusher only once
  // its documents are through), and a cut.
  std::condition_variable wake_;
  std::condition_variable progress_;
  Sender sender_ = Sender::Idle;
  int roomWaiters_ = 0;
  int emptyWaiters_ = 0;
  int flushWaiters_ = 0;
  std::deque<Item> queue_;
  std::size_t unsentBytes_ = 0;  // queued, and the one being sent
  bool stopped_ = false;
  bool cutoff_ = false;
  Clock::time_point stopLinesUntil_ = Clock::time_point::max();
  bool shutdown_ = false;
  std::map<Key, JobState> jobs_;
  std::optional<std::thread> senderTask_;
};

// What sendNow returns for a report it did not try because the run's delivery bound had passed.
inline constexpr std::string_view kBoundPassedText =
    "not sent: the job's reports were given up after 10 minutes";

}  // namespace ostrel
