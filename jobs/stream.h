// Output streaming: one task per output pipe of a script, posting every line as it is read.
#pragma once

#include <condition_variable>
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

  // Waits until every stream has counted down or the streams have made no progress for `idle`
  // (no bytes read and no post under way or finished), and at the latest until `hardLimit`.
  // True when all streams are done.
  [[nodiscard]] bool waitWhileBusy(duration idle, time_point hardLimit);

  // Stream tasks report progress: bytes read, and the start and end of each post.
  void noteProgress();
  void postStarted();
  void postFinished();

  // Set by the runner before it closes the pipes itself; a stream then ends quietly.
  void cutOff();
  [[nodiscard]] bool isCutOff() const;

 private:
  Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  int remaining_;
  int posting_ = 0;
  time_point lastProgress_;
  bool cutOff_ = false;
};

// Reads `reader` to its end, cutting lines with a LineSplitter and reporting each one, followed
// by a line feed, as output of `streamName` for job `jobId`, one at a time and in order. A read
// error reports the pending partial line and then the notice "stream error: <text>\n"; a line
// too long for the 1 MiB buffer gives the notice "stream error: line exceeds 1048576 bytes\n"
// and stops reading. After the group was cut off, read failures end the stream without a
// notice. Does not count the group down and never closes the pipe.
void pumpLines(platform::PipeReader& reader, std::string_view jobId, std::string_view streamName,
               StreamGroup& group, JobReporter& reporter);

// The stream task: pumpLines, then group.countDown() last.
void stream(JobReporter& reporter, std::string_view jobId, std::string_view streamName,
            platform::PipeReader& reader, StreamGroup& group);

}  // namespace ostrel
