// Output streaming: one task per output pipe of a script, posting every line as it is read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string_view>

#include "platform/process.h"
#include "protocol/session.h"

namespace ostrel {

// What the runner and its two stream tasks share: a count of running streams, and enough about
// their progress for the runner to tell a pipe that is still being drained from one that a
// leftover process merely holds open. Safe for concurrent use.
class StreamGroup {
 public:
  using Clock = std::chrono::steady_clock;

  explicit StreamGroup(int count) : remaining_(count), lastProgress_(Clock::now()) {}

  // Called by a stream task as its very last action.
  void countDown();

  // Waits until every stream has counted down, or until `deadline`. True when all are done.
  [[nodiscard]] bool waitUntil(Clock::time_point deadline);

  // Waits until every stream has counted down or the streams have made no progress for `idle`
  // (no bytes read and no post under way or finished), and at the latest until `hardLimit`.
  // True when all streams are done.
  [[nodiscard]] bool waitWhileBusy(Clock::duration idle, Clock::time_point hardLimit);

  // Stream tasks report progress: bytes read, and the start and end of each post.
  void noteProgress();
  void postStarted();
  void postFinished();

  // Set by the runner before it closes the pipes itself; a stream then ends quietly.
  void cutOff();
  [[nodiscard]] bool isCutOff() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  int remaining_;
  int posting_ = 0;
  Clock::time_point lastProgress_;
  bool cutOff_ = false;
};

// Posts one output event; the result is not looked at by the stream.
using PostOutputFn = std::function<void(std::string_view stream, std::string_view chunk)>;

// Reads `reader` to its end, cutting lines with a LineSplitter and handing each one, followed by
// a line feed, to `post` under `streamName`, one at a time and in order. A read error posts the
// pending partial line and then "stream error: <text>\n" on "stderr"; a line too long for the
// 1 MiB buffer posts "stream error: line exceeds 1048576 bytes\n" on "stderr" and stops reading.
// After the group was cut off, read failures end the stream without a fault event. Does not
// count the group down and never closes the pipe.
void pumpLines(platform::PipeReader& reader, std::string_view streamName, StreamGroup& group,
               const PostOutputFn& post);

// The stream task: pumpLines with postOutput for job `jobId`, then group.countDown() last.
void stream(Session& session, std::string_view jobId, std::string_view streamName,
            platform::PipeReader& reader, StreamGroup& group);

}  // namespace ostrel
