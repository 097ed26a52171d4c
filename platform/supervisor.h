// Supervision of one started child, written once for every caller (scripts, probes, reg.exe):
// wait for its exit until the deadline on an injected clock, end its whole group at the deadline
// or when a stop is requested, read its output pipes on tasks of their own, and drain them within
// a grace once the child has ended. The backends supply only the primitives (platform/process.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/task.h"
#include "platform/process.h"
#include "platform/stream_group.h"

namespace ostrel::platform {

// After the child has ended, how long its output may stay quiet before it is cut off (a process
// it started may hold the pipes open for ever), and how long after the deadline, or after an exit
// that came later, output is read at all (a flood may still be buffered).
inline constexpr std::chrono::seconds kOutputDrainGrace{5};

// After the output was cut off while still flowing, how long what is left may still be read (and
// counted, not posted) before the pipes are closed.
inline constexpr std::chrono::seconds kCutOffReadBound{1};

// How long a child that was ended may take to be gone. A child that takes longer (stuck in the
// kernel, say on a hung network mount) is reported and left to be reaped later; nothing waits for
// it without a bound.
inline constexpr std::chrono::seconds kTerminateWait{10};

// The same after a stop, which leaves the agent only seconds to report the job (the job is
// reported at once when its child does not go).
inline constexpr std::chrono::seconds kStopTerminateWait{2};

// The text of a child that did not end within kTerminateWait of being ended.
inline constexpr std::string_view kDidNotEndText = "wait: the child did not end";

// One output pipe of the child and what reads it. `pump` runs on a task of its own: it reads its
// port until the end of the pipe (a closed pipe reads as its end), passes nothing on once the
// port is cut off, and it neither counts the group down nor closes the pipe.
struct OutputStream {
  PipeReader& reader;
  std::function<void(OutputPort&)> pump;
};

struct Supervision {
  Clock& clock;                // the deadline and the grace are on this clock
  Clock::time_point deadline;  // the child's group is ended when it runs past this
  std::stop_token stop{};      // a stop ends the child's group at once; the default never stops
  StartTask startTask = startThread;
  // How long an ended child may take to be gone (real time); tests shorten it.
  std::chrono::milliseconds terminateWait = kTerminateWait;
  std::chrono::milliseconds stopTerminateWait = kStopTerminateWait;
  // Called on the supervising task once the output is cut off, before the reading tasks are
  // waited for: a pump held up by whatever takes its lines must give up now.
  std::function<void()> onCutOff{};
};

struct Supervised {
  enum class End {
    Exited,          // the child exited before the deadline: `status`
    DeadlinePassed,  // the deadline came first; the group was ended
    Stopped,         // a stop came first; the group was ended
    Failed,          // waiting failed, or a task to read the output could not start: `error`
  };
  End end = End::Exited;
  std::uint32_t status = 0;    // the exit status; also after an end (1 for a child we ended)
  bool reaped = false;         // `status` is known
  std::optional<Error> error;  // Failed; else kDidNotEndText when an ended child did not go
  bool cutOff = false;         // the output was cut off before every pipe reached its end
  std::uint64_t dropped = 0;   // lines read after the cut-off and not passed on
};

// Supervises `child` (already started) and reads `streams` until the run is over; returns once
// every reading task has ended and both pipes are closed. The exit decides by when it happened:
// an exit the wait saw before the deadline is an exit, however late the caller looks at the
// clock. After the exit, reading goes on while output flows and stops once it has been quiet for
// kOutputDrainGrace, at the latest kOutputDrainGrace after the deadline (or after the exit, when
// that was later); at that cut-off the streams are told to pass nothing more on, may read what is
// left for kCutOffReadBound, and the pipes are closed. After a stop the output is cut off at once,
// and the child's group is ended and waited for as at the deadline (at most stopTerminateWait). The
// stop's callback only signals: ending the group is done on the supervising task.
[[nodiscard]] Supervised supervise(Child& child, std::vector<OutputStream> streams,
                                   const Supervision& how);

}  // namespace ostrel::platform
