// The output side of a supervised child: how far the tasks reading its pipes have come, so the
// supervisor can tell a pipe that is still being drained from one that a leftover process merely
// holds open, and can cut the output off.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/clock.h"

namespace ostrel::platform {

// What the supervisor and the tasks reading a child's output pipes share: a count of running
// streams, and enough about their progress for the supervisor to tell a pipe that is still being
// drained from one that a leftover process merely holds open. Times are read from `clock`. Safe for
// concurrent use.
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

  // Stream tasks report progress: bytes read, and the start and end of each post.
  void noteProgress();
  void postStarted();
  void postFinished();

  // Set by the supervisor when it stops the output: from then on the streams post nothing (no line
  // and no fault notice), count the lines they read instead, and end quietly when the supervisor
  // closes the pipes.
  void cutOff();
  [[nodiscard]] bool isCutOff() const;

  // Lines read and not posted because of the cut-off; a final partial line counts as one.
  void noteDropped();
  [[nodiscard]] std::uint64_t dropped() const;

 private:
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

}  // namespace ostrel::platform
