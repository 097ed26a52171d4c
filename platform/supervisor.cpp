#include "platform/supervisor.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <utility>

namespace ostrel::platform {
namespace {

using Steady = std::chrono::steady_clock;

// How often the wait for the child looks at the stop.
constexpr std::chrono::milliseconds kStopPoll{50};

// Ends the child's group and waits for it to be gone, on real time: once ended, a child is gone
// within moments, and the bound only holds off a system that misbehaves.
void endAndWait(Child& child, std::chrono::milliseconds bound, Supervised& run) {
  child.terminate();
  Result<std::optional<std::uint32_t>> gone = child.waitUntil(Steady::now() + bound);
  if (gone && gone->has_value()) {
    run.status = **gone;
    run.reaped = true;
  } else if (!run.error) {
    run.error = gone ? Error{std::string(kDidNotEndText)} : gone.error();
  }
}

}  // namespace

Supervised supervise(Child& child, std::vector<OutputStream> streams, const Supervision& how) {
  Supervised run;
  StreamGroup group(static_cast<int>(streams.size()), how.clock);
  std::vector<std::thread> tasks;
  for (OutputStream& s : streams) {
    Result<std::thread> task = how.startTask([&group, &s] {
      OutputPort port(s.reader, group);
      s.pump(port);
      group.countDown();
    });
    if (!task) {
      // Output that no task reads would block the child: the run ends here.
      endAndWait(child, how.terminateWait, run);
      run.end = Supervised::End::Failed;
      run.error = Error{"could not start an output stream task: " + task.error().text};
      group.cutOff();  // the tasks that did start end quietly
      if (how.onCutOff) how.onCutOff();
      child.closePipes();
      for (std::thread& t : tasks) t.join();
      return run;
    }
    tasks.push_back(std::move(*task));
  }

  // The stop's callback may run on any task (a signal's, the service's): it only signals, so it
  // is over at once and never holds up that task or the destruction of the callback.
  std::atomic<bool> stopped{false};
  std::stop_callback onStop(how.stop, [&] {
    stopped = true;
    group.stop();
  });

  // The wait looks at the stop between steps of at most kStopPoll.
  Result<std::optional<std::uint32_t>> waited = std::optional<std::uint32_t>();
  (void)how.clock.waitUntil(how.deadline, [&](Steady::time_point limit) {
    for (;;) {
      const Steady::time_point step = std::min(limit, Steady::now() + kStopPoll);
      waited = child.waitUntil(step);
      if (!waited || waited->has_value() || stopped) return true;
      if (step >= limit) return false;
    }
  });
  if (!waited) {
    // The run ends here, so the child must not run on beside whatever comes next.
    run.end = Supervised::End::Failed;
    run.error = waited.error();
    child.terminate();
  } else if (waited->has_value()) {
    run.status = **waited;
    run.reaped = true;
    run.end = stopped ? Supervised::End::Stopped : Supervised::End::Exited;
  } else {
    // The deadline or a stop: the group is ended, and waited for within the same bound.
    run.end = stopped ? Supervised::End::Stopped : Supervised::End::DeadlinePassed;
    endAndWait(child, stopped ? how.stopTerminateWait : how.terminateWait, run);
  }

  using DrainEnd = StreamGroup::DrainEnd;
  const Clock::time_point hardLimit =
      std::max(how.clock.now(), how.deadline) + Clock::time_point::duration(kOutputDrainGrace);
  DrainEnd drained = group.waitWhileBusy(kOutputDrainGrace, hardLimit);
  run.cutOff = drained != DrainEnd::AllDone;
  if (run.cutOff) {
    group.cutOff();
    if (how.onCutOff) how.onCutOff();
    if (drained == DrainEnd::HardLimit) {
      (void)group.waitUntil(how.clock.now() + Clock::time_point::duration(kCutOffReadBound));
    }
    child.closePipes();
  }
  for (std::thread& t : tasks) t.join();
  child.closePipes();
  run.dropped = group.dropped();
  return run;
}

}  // namespace ostrel::platform
