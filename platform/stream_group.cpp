#include "platform/stream_group.h"

#include <algorithm>
#include <vector>

namespace ostrel::platform {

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
    if (stopped_) return DrainEnd::Stopped;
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
               lastProgress_ != quietSince || stopped_;
      });
    });
  }
}

void StreamGroup::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  changed_.notify_all();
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

}  // namespace ostrel::platform

namespace ostrel::platform {

Result<std::size_t> OutputPort::read(std::span<char> into) {
  Result<std::size_t> n = reader_.read(into.data(), into.size());
  if (n && *n > 0) group_.noteProgress();
  return n;
}

void OutputPort::countAfterCutOff(std::string_view alreadyRead, bool partialPending, bool ended) {
  bool partial = partialPending;
  auto count = [&](std::string_view bytes) {
    for (char c : bytes) {
      if (c == '\n') {
        dropLine();
        partial = false;
      } else {
        partial = true;
      }
    }
  };
  count(alreadyRead);
  if (!ended) {
    // What is read after the cut-off is only counted, read into a buffer of its own.
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      Result<std::size_t> n = read(buffer);
      if (!n || *n == 0) break;
      count(std::string_view(buffer.data(), *n));
    }
  }
  if (partial) dropLine();
}

}  // namespace ostrel::platform
