// The read end of a child's pipe that another task may close while a read waits, written once
// over each backend's few pipe operations (platform/{posix,win32}/process.cpp). For the process
// backends alone.
#pragma once

#include <cstddef>
#include <mutex>

#include "base/error.h"
#include "platform/process.h"

namespace ostrel::platform {

// close() may come from another task while read() waits: the backend wakes the waiting read. From
// the close on, reads no longer wait: they hand over what the pipe held at the close (what a
// process still running left in it), at most that many bytes and without waiting, then report
// the end. The pipe is closed by whichever of the two comes last, so it is never closed under a
// reader's feet.
class ClosablePipeReader : public PipeReader {
 public:
  [[nodiscard]] Result<std::size_t> read(char* buffer, std::size_t size) final;
  // Any task, any number of times; returns at once.
  void close();

 protected:
  ClosablePipeReader() = default;

  // The backend's pipe operations. waitRead waits for bytes, the end, or the close's wake (then
  // 0); it runs outside the lock, with the pipe open. The others run under the lock: heldNow
  // tells how many bytes the pipe holds (0 when it cannot tell or is closed) and makes further
  // reads not wait; readHeld reads at most `size` of them without waiting (0 when there are
  // none); closePipe closes it (no effect once closed).
  [[nodiscard]] virtual Result<std::size_t> waitRead(char* buffer, std::size_t size) = 0;
  [[nodiscard]] virtual std::size_t heldNow() = 0;
  [[nodiscard]] virtual std::size_t readHeld(char* buffer, std::size_t size) = 0;
  virtual void closePipe() = 0;

 private:
  // One read without waiting of what the pipe held at the close; 0 once that is read, the pipe
  // is empty or at its end.
  std::size_t drainLocked(char* buffer, std::size_t size);

  std::mutex mu_;
  bool closed_ = false;
  int readers_ = 0;
  std::size_t left_ = 0;  // bytes the pipe held at the close, not yet handed over
};

}  // namespace ostrel::platform
