// Output streaming: one task per output pipe of a script, posting every line as it is read.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "base/clock.h"
#include "jobs/job_reporter.h"
#include "platform/process.h"

namespace ostrel {

// What the runner and its two stream tasks share: a count of running streams, and enough about
// their progress for the runner to tell a pipe that is still being drained from one that a
// leftover process merely holds open. Times are read from `clock`. Safe for concurrent use.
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
  enum class DrainEnd { AllDone, Quiet, HardLimit };

  // Waits until every stream has counted down (AllDone) or the streams have made no progress for
  // `idle` (Quiet: no bytes read and no post under way or finished), and at the latest until
  // `hardLimit` (HardLimit).
  [[nodiscard]] DrainEnd waitWhileBusy(duration idle, time_point hardLimit);

  // Stream tasks report progress: bytes read, and the start and end of each post.
  void noteProgress();
  void postStarted();
  void postFinished();

  // Set by the runner when it stops the output: from then on the streams post nothing (no line
  // and no fault notice), count the lines they read instead, and end quietly when the runner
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
  std::uint64_t dropped_ = 0;
};

// Reads `reader` to its end, cutting lines with a LineSplitter and reporting each one, followed
// by a line feed, as output of `streamName` for job `jobId`, one at a time and in order. A read
// error reports the pending partial line and then the notice "stream error: <text>\n" and stops.
// A line too long for the 1 MiB buffer costs that line only: the notice "stream error: line
// exceeds 1048576 bytes\n", then its bytes up to the next line feed are dropped and reading goes
// on. Once the group is cut off nothing more is reported: lines are counted as dropped, and a
// read failure (the runner closed the pipe) ends the stream. Does not count the group down and
// never closes the pipe.
void pumpLines(platform::PipeReader& reader, std::string_view jobId, std::string_view streamName,
               StreamGroup& group, JobReporter& reporter);

// The stream task: pumpLines, then group.countDown() last.
void stream(JobReporter& reporter, std::string_view jobId, std::string_view streamName,
            platform::PipeReader& reader, StreamGroup& group);

}  // namespace ostrel
