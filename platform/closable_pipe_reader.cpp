#include "platform/closable_pipe_reader.h"

#include <algorithm>

namespace ostrel::platform {

Result<std::size_t> ClosablePipeReader::read(char* buffer, std::size_t size) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return drainLocked(buffer, size);
    ++readers_;
  }
  Result<std::size_t> result = waitRead(buffer, size);
  std::lock_guard lock(mu_);
  --readers_;
  if (!closed_) return result;
  // Bytes read as the pipe was being closed are handed over, not lost.
  if (result && *result > 0) return result;
  return drainLocked(buffer, size);
}

void ClosablePipeReader::close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  left_ = heldNow();
  if (left_ == 0 && readers_ == 0) closePipe();
}

std::size_t ClosablePipeReader::drainLocked(char* buffer, std::size_t size) {
  const std::size_t want = std::min(size, left_);
  const std::size_t got = want > 0 ? readHeld(buffer, want) : 0;
  if (got > 0) {
    left_ -= std::min(got, left_);
    return got;
  }
  left_ = 0;
  if (readers_ == 0) closePipe();
  return 0;
}

}  // namespace ostrel::platform
