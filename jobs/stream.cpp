#include "jobs/stream.h"

#include <string>

#include "jobs/line_splitter.h"
#include "protocol/events.h"

namespace ostrel {

void StreamGroup::countDown() {
  std::lock_guard lock(mu_);
  --remaining_;
  lastProgress_ = Clock::now();
  changed_.notify_all();
}

bool StreamGroup::waitUntil(Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return changed_.wait_until(lock, deadline, [&] { return remaining_ <= 0; });
}

bool StreamGroup::waitWhileBusy(Clock::duration idle, Clock::time_point hardLimit) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (remaining_ <= 0) return true;
    auto now = Clock::now();
    if (now >= hardLimit) return false;
    auto quietSince = lastProgress_;
    if (posting_ == 0 && now - quietSince >= idle) return false;
    auto wake = posting_ == 0 ? std::min(quietSince + idle, hardLimit) : hardLimit;
    changed_.wait_until(lock, wake);
  }
}

void StreamGroup::noteProgress() {
  std::lock_guard lock(mu_);
  lastProgress_ = Clock::now();
}

void StreamGroup::postStarted() {
  std::lock_guard lock(mu_);
  ++posting_;
  lastProgress_ = Clock::now();
}

void StreamGroup::postFinished() {
  std::lock_guard lock(mu_);
  --posting_;
  lastProgress_ = Clock::now();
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

namespace {

constexpr std::string_view kTooLongText = "line exceeds 1048576 bytes";

}  // namespace

void pumpLines(platform::PipeReader& reader, std::string_view streamName, StreamGroup& group,
               const PostOutputFn& post) {
  auto send = [&](std::string_view stream, std::string_view chunk) {
    group.postStarted();
    post(stream, chunk);
    group.postFinished();
  };
  LineSplitter splitter;
  for (;;) {
    std::span<char> space = splitter.space();
    if (space.empty()) {
      splitter.discard();
      send("stderr", "stream error: " + std::string(kTooLongText) + "\n");
      return;
    }
    Result<std::size_t> n = reader.read(space.data(), space.size());
    if (!n) {
      if (auto last = splitter.finish()) send(streamName, *last);
      if (!group.isCutOff()) send("stderr", "stream error: " + n.error().text + "\n");
      return;
    }
    if (*n == 0) {
      if (auto last = splitter.finish()) send(streamName, *last);
      return;
    }
    group.noteProgress();
    splitter.commit(*n);
    while (auto line = splitter.next()) send(streamName, *line);
  }
}

void stream(Session& session, std::string_view jobId, std::string_view streamName,
            platform::PipeReader& reader, StreamGroup& group) {
  pumpLines(reader, streamName, group, [&](std::string_view name, std::string_view chunk) {
    (void)postOutput(session, jobId, name, chunk);
  });
  group.countDown();
}

}  // namespace ostrel
