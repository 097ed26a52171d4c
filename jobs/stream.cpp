#include "jobs/stream.h"

#include <algorithm>
#include <string>

#include "jobs/line_splitter.h"

namespace ostrel {

StreamGroup::StreamGroup(int count, Clock& clock)
    : clock_(clock), remaining_(count), lastProgress_(clock.now()) {}

void StreamGroup::countDown() {
  std::lock_guard lock(mu_);
  --remaining_;
  lastProgress_ = clock_.now();
  changed_.notify_all();
}

bool StreamGroup::waitUntil(time_point deadline) {
  std::unique_lock lock(mu_);
  return clock_.waitUntil(deadline, [&](std::chrono::steady_clock::time_point limit) {
    return changed_.wait_until(lock, limit, [&] { return remaining_ <= 0; });
  });
}

StreamGroup::DrainEnd StreamGroup::waitWhileBusy(duration idle, time_point hardLimit) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (remaining_ <= 0) return DrainEnd::AllDone;
    auto now = clock_.now();
    if (now >= hardLimit) return DrainEnd::HardLimit;
    auto quietSince = lastProgress_;
    if (posting_ == 0 && now - quietSince >= idle) return DrainEnd::Quiet;
    auto wake = posting_ == 0 ? std::min(quietSince + idle, hardLimit) : hardLimit;
    // Any change (a stream done, a post finished, progress) ends the step, and the state is
    // looked at again.
    int seenRemaining = remaining_, seenPosting = posting_;
    (void)clock_.waitUntil(wake, [&](std::chrono::steady_clock::time_point limit) {
      return changed_.wait_until(lock, limit, [&] {
        return remaining_ != seenRemaining || posting_ != seenPosting ||
               lastProgress_ != quietSince;
      });
    });
  }
}

void StreamGroup::noteProgress() {
  std::lock_guard lock(mu_);
  lastProgress_ = clock_.now();
}

void StreamGroup::postStarted() {
  std::lock_guard lock(mu_);
  ++posting_;
  lastProgress_ = clock_.now();
}

void StreamGroup::postFinished() {
  std::lock_guard lock(mu_);
  --posting_;
  lastProgress_ = clock_.now();
  changed_.notify_all();
}

void StreamGroup::cutOff() {
  std::lock_guard lock(mu_);
  cutOff_ = true;
}

bool StreamGroup::isCutOff() const {
  std::lock_guard lock(mu_);
  return cutOff_;
}

void StreamGroup::noteDropped() {
  std::lock_guard lock(mu_);
  ++dropped_;
}

std::uint64_t StreamGroup::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

namespace {

constexpr std::string_view kTooLongText = "line exceeds 1048576 bytes";

}  // namespace

void pumpLines(platform::PipeReader& reader, std::string_view jobId, std::string_view streamName,
               StreamGroup& group, JobReporter& reporter) {
  auto send = [&](std::string_view chunk) {
    if (group.isCutOff()) {
      group.noteDropped();
      return;
    }
    group.postStarted();
    (void)reporter.outputLine(jobId, streamName, chunk);
    group.postFinished();
  };
  auto notice = [&](std::string_view chunk) {
    if (group.isCutOff()) return;
    group.postStarted();
    (void)reporter.faultNotice(jobId, chunk);
    group.postFinished();
  };
  LineSplitter splitter;
  for (;;) {
    std::span<char> space = splitter.space();
    if (space.empty()) {
      splitter.skipLine();
      notice("stream error: " + std::string(kTooLongText) + "\n");
      continue;
    }
    Result<std::size_t> n = reader.read(space.data(), space.size());
    if (!n) {
      if (auto last = splitter.finish()) send(*last);
      notice("stream error: " + n.error().text + "\n");
      return;
    }
    if (*n == 0) {
      if (auto last = splitter.finish()) send(*last);
      return;
    }
    group.noteProgress();
    splitter.commit(*n);
    while (auto line = splitter.next()) send(*line);
  }
}

void stream(JobReporter& reporter, std::string_view jobId, std::string_view streamName,
            platform::PipeReader& reader, StreamGroup& group) {
  pumpLines(reader, jobId, streamName, group, reporter);
  group.countDown();
}

}  // namespace ostrel
