#include "agent/heartbeat.h"

#include <thread>

#include "platform/console.h"
#include "probes/host_facts.h"
#include "protocol/events.h"

namespace ostrel {

HeartbeatSchedule::HeartbeatSchedule(time_point start, std::chrono::nanoseconds period)
    : start_(start), period_(period) {}

HeartbeatSchedule::time_point HeartbeatSchedule::next(time_point now) {
  time_point due = start_ + pending_ * period_;
  if (due <= now) {
    // The first tick that fell due while busy leaves now; those after it, up to now, are lost.
    pending_ = (now - start_) / period_ + 1;
    return now;
  }
  ++pending_;
  return due;
}

void runHeartbeats(Clock& clock, std::chrono::nanoseconds period, const std::function<void()>& beat,
                   const std::function<bool()>& keepGoing) {
  HeartbeatSchedule schedule(clock.now(), period);
  while (keepGoing()) {
    auto now = clock.now();
    auto when = schedule.next(now);
    if (when > now) clock.sleepUntil(when);
    beat();
  }
}

void heartbeatLoop(Agent& agent) {
  runHeartbeats(
      systemClock(), std::chrono::seconds(agent.cfg.HeartbeatSeconds),
      [&agent] {
        auto posted = postEvent(agent.session, heartbeatEvent(agent.session, localIPs()));
        if (!posted) platform::writeStdout("Heartbeat error: " + posted.error().text + "\n");
      },
      [] { return true; });
  // runHeartbeats returns only when told to stop, which this loop never does.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace ostrel
