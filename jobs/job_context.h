// What a job may touch: the session id, the reporter it reports through, the clock of its
// deadline and output grace, the work directory, the mode, the job lock, how it starts tasks and
// processes, its files, the host's facts, and the agent's stop. Nothing of the agent's own
// start-up, loops or server connection is reachable from here.
#pragma once

#include <mutex>
#include <stop_token>
#include <string>

#include "base/clock.h"
#include "base/task.h"
#include "jobs/job_services.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "protocol/job_reporter.h"

namespace ostrel {

// One per process, shared by reference by every job task; it outlives them. `sessionId` is set
// once enrollment has answered, before any job runs, and is read-only afterwards (a script is
// given it in its environment). Every report of a job goes through `reporter`. `workDir` holds
// the job directories and `mode` is the agent's mode (the inventory reports it). `mu` is the job
// lock, held by one job from admission to its completion report, so no two jobs have processes,
// files or events under way at once. Job tasks (the worker, a script's stream readers) are
// started through `startTask`, children through `launcher`; the job directory is handled through
// `files` and the host is asked through `host`. `heldWorkDir` is the work directory as the agent
// holds it open, through which job directories are made and removed (null: by the path
// `workDir`). Once `stop` is requested a running script's
// process tree is ended and the job completes as stopped; the default never stops.
struct JobContext {
  std::string sessionId{};
  JobReporter& reporter;
  Clock& clock;
  std::string workDir{};
  std::string mode{};
  std::mutex mu{};
  StartTask startTask = startThread;
  platform::Launcher& launcher = platform::systemLauncher();
  JobFiles& files = systemJobFiles();
  HostFacts& host = systemHostFacts();
  std::stop_token stop{};
  const platform::HeldDirectory* heldWorkDir = nullptr;
};

}  // namespace ostrel
