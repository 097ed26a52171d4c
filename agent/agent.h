// The one agent object of the process, built by runAgent and destroyed when it returns, after
// every task that shares it has ended. `cfg` and the session are written only on the main task
// before any other task exists and are read without a lock afterwards; the session's client
// serves all tasks at once; `jobs` is what jobs may touch (the session id once enrolled, the
// reporter over the session, the clock, the work directory, the mode, the job lock, the stop);
// `queue` feeds delivered jobs to the one job worker.
//
// `stop` is the agent's stop, requested from outside (a signal, a console or service control):
// the poll, heartbeats and the running job end on it. `cutoff` is requested at the stop's
// deadline: a job's reports still under way are then given up.
#pragma once

#include <stop_token>
#include <utility>

#include "agent/config.h"
#include "base/clock.h"
#include "jobs/job_context.h"
#include "jobs/job_queue.h"
#include "platform/http.h"
#include "protocol/session.h"
#include "protocol/session_reporter.h"

namespace ostrel {

struct Agent {
  Agent(Config settled, platform::HttpClient& client, std::stop_token stop = {},
        std::stop_token cutoff = {})
      : cfg(std::move(settled)),
        session{client, cfg.ServerURL, {}, stop, std::move(cutoff)},
        reporter(session),
        jobs{.reporter = reporter,
             .clock = systemClock(),
             .workDir = cfg.WorkDir,
             .mode = cfg.Mode,
             .stop = stop},
        queue(jobs) {}

  Config cfg;
  Session session;
  SessionReporter reporter;
  JobContext jobs;
  JobQueue queue;
};

}  // namespace ostrel
