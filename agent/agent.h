// The one agent object of the process: created by runAgent, shared by reference by every task,
// never destroyed. `cfg` and the session are written only on the main task before any other task
// exists and are read without a lock afterwards; the session's client serves all tasks at once;
// `jobs` is what jobs may touch (the session id once enrolled, the reporter over the session,
// the clock, the work directory, the mode, the job lock); `queue` feeds delivered jobs to the one
// job worker.
#pragma once

#include <utility>

#include "agent/config.h"
#include "base/clock.h"
#include "jobs/job_context.h"
#include "jobs/job_queue.h"
#include "jobs/job_reporter.h"
#include "platform/http.h"
#include "protocol/session.h"

namespace ostrel {

struct Agent {
  Agent(Config settled, platform::HttpClient& client)
      : cfg(std::move(settled)),
        session{client, cfg.ServerURL, {}},
        reporter(session),
        jobs{
            .reporter = reporter, .clock = systemClock(), .WorkDir = cfg.WorkDir, .Mode = cfg.Mode},
        queue(jobs) {}

  Config cfg;
  Session session;
  SessionReporter reporter;
  JobContext jobs;
  JobQueue queue;
};

}  // namespace ostrel
