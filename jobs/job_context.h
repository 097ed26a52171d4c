// What a job may touch: the session, the reporter it reports through, the clock of its deadline
// and output grace, the work directory, the mode and the job lock. Nothing of the agent's own
// start-up or loops is reachable from here.
#pragma once

#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/task.h"
#include "jobs/job_reporter.h"
#include "protocol/session.h"

namespace ostrel {

// One per process, shared by reference by every job task; it outlives them. `session` is
// read-only once jobs run (a script is given its session id). Every report of a job goes through
// `reporter`. `WorkDir` holds the job directories and `Mode` is the agent's mode (the inventory
// reports it). `mu` is the job lock, held by one job from admission to its completion report, so
// no two jobs have processes, files or events under way at once. Job tasks (the worker, a
// script's stream readers) are started through `startTask`.
struct JobContext {
  Session& session;
  JobReporter& reporter;
  Clock& clock;
  std::string WorkDir;
  std::string Mode;
  std::mutex mu;
  StartTask startTask = startThread;
};

}  // namespace ostrel
