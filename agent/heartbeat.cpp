#include "agent/heartbeat.h"

#include "base/text.h"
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
                   std::stop_token stop) {
  HeartbeatSchedule schedule(clock.now(), period);
  while (!stop.stop_requested()) {
    auto now = clock.now();
    auto when = schedule.next(now);
    if (when > now && !clock.sleepUntil(when, stop)) return;
    beat();
  }
}

void heartbeatLoop(Agent& agent) {
  // A heartbeat is worth nothing once the agent stops: its post gives up with the stop itself,
  // not at the later cut-off that a job's reports have.
  Session beats = agent.session;
  beats.cutoff = agent.session.stop;
  runHeartbeats(
      systemClock(), std::chrono::seconds(agent.cfg.HeartbeatSeconds),
      [&beats] {
        auto posted = postEvent(beats, heartbeatEvent(beats, localIPs()));
        if (!posted && !beats.stop.stop_requested()) {
          platform::writeStdout("Heartbeat error: " + text::consoleText(posted.error().text) +
                                "\n");
        }
      },
      agent.session.stop);
}

}  // namespace ostrel
