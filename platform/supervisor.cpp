#include "platform/supervisor.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <utility>

namespace ostrel::platform {
namespace {

using Steady = std::chrono::steady_clock;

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
      s.pump(s.reader, group);
      group.countDown();
    });
    if (!task) {
      // Output that no task reads would block the child: the run ends here.
      endAndWait(child, how.terminateWait, run);
      run.end = Supervised::End::Failed;
      run.error = Error{"could not start an output stream task: " + task.error().text};
      group.cutOff();  // the tasks that did start end quietly
      child.closePipes();
      for (std::thread& t : tasks) t.join();
      return run;
    }
    tasks.push_back(std::move(*task));
  }

  std::atomic<bool> stopped{false};
  std::stop_callback onStop(how.stop, [&] {
    stopped = true;
    child.terminate();
    group.stop();
  });

  Result<std::optional<std::uint32_t>> waited = std::optional<std::uint32_t>();
  (void)how.clock.waitUntil(how.deadline, [&](Steady::time_point limit) {
    waited = child.waitUntil(limit);
    return !waited || waited->has_value();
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
    run.end = stopped ? Supervised::End::Stopped : Supervised::End::DeadlinePassed;
    endAndWait(child, how.terminateWait, run);
  }

  using DrainEnd = StreamGroup::DrainEnd;
  const Clock::time_point hardLimit =
      std::max(how.clock.now(), how.deadline) + Clock::time_point::duration(kOutputDrainGrace);
  DrainEnd drained = group.waitWhileBusy(kOutputDrainGrace, hardLimit);
  run.cutOff = drained != DrainEnd::AllDone;
  if (run.cutOff) {
    group.cutOff();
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
