// The output side of a supervised child: how far the tasks reading its pipes have come, so the
// supervisor can tell a pipe that is still being drained from one that a leftover process merely
// holds open, and can cut the output off. The supervisor holds the StreamGroup; each reading task
// sees only its OutputPort.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "platform/process.h"

namespace ostrel::platform {

class OutputPort;

// What the supervisor knows of the tasks reading a child's output pipes: a count of running
// streams, and enough about their progress to tell a pipe that is still being drained from one
// that a leftover process merely holds open. Times are read from `clock`. Safe for concurrent
// use.
class StreamGroup {
 public:
  using time_point = Clock::time_point;
  using duration = Clock::time_point::duration;

  StreamGroup(int count, Clock& clock);

  // Called by a stream task as its very last action.
  void countDown();

  // Waits until every stream has counted down, or until `deadline`. True when all are done.
  [[nodiscard]] bool waitUntil(time_point deadline);

  // How waitWhileBusy ended.
  enum class DrainEnd { AllDone, Quiet, HardLimit, Stopped };

  // Waits until every stream has counted down (AllDone) or the streams have made no progress for
  // `idle` (Quiet: no bytes read and no post under way or finished), and at the latest until
  // `hardLimit` (HardLimit) or until stop() is called (Stopped).
  [[nodiscard]] DrainEnd waitWhileBusy(duration idle, time_point hardLimit);

  // Ends a waitWhileBusy under way, and every later one, with Stopped.
  void stop();

  // Set by the supervisor when it stops the output: from then on the streams pass nothing on (no
  // line and no fault notice), count the lines they read instead, and end quietly when the
  // supervisor closes the pipes (OutputPort::countAfterCutOff).
  void cutOff();

  // Lines read and not passed on because of the cut-off; a final partial line counts as one.
  [[nodiscard]] std::uint64_t dropped() const;

 private:
  friend class OutputPort;

  void noteProgress();
  void postStarted();
  void postFinished();
  [[nodiscard]] bool isCutOff() const;
  void noteDropped();

  Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  int remaining_;
  int posting_ = 0;
  time_point lastProgress_;
  bool cutOff_ = false;
  bool stopped_ = false;
  std::uint64_t dropped_ = 0;
};

// One output pipe as the task reading it sees it: read, pass lines on under a Posting, ask
// whether the output was cut off, and after the cut-off count the rest. Lives on that task.
class OutputPort {
 public:
  OutputPort(PipeReader& reader, StreamGroup& group) : reader_(reader), group_(group) {}

  // Reads from the pipe. Bytes read are progress: the supervisor does not cut a flowing pipe off
  // for being quiet.
  [[nodiscard]] Result<std::size_t> read(std::span<char> into);

  // Held while a line is passed on (it may wait for room or for the server): the supervisor
  // counts it as progress and waits for it to end.
  class Posting {
   public:
    explicit Posting(StreamGroup& group) : group_(&group) { group_->postStarted(); }
    ~Posting() { group_->postFinished(); }
    Posting(const Posting&) = delete;
    Posting& operator=(const Posting&) = delete;

   private:
    StreamGroup* group_;
  };
  [[nodiscard]] Posting posting() { return Posting(group_); }

  // Whether the supervisor has cut the output off: nothing more may be passed on.
  [[nodiscard]] bool cutOff() const { return group_.isCutOff(); }

  // A whole line read and not passed on because of the cut-off.
  void dropLine() { group_.noteDropped(); }

  // After the cut-off: counts `alreadyRead` and then what is read up to the end of the pipe or its
  // closing by the supervisor (unless `ended`: the pipe already ended), each line once at its line
  // feed. A partial line is counted once, at its line feed when its rest follows, else at the end;
  // `partialPending` says that one was left unposted before `alreadyRead`.
  void countAfterCutOff(std::string_view alreadyRead, bool partialPending, bool ended);

 private:
  PipeReader& reader_;
  StreamGroup& group_;
};

}  // namespace ostrel::platform
