// The one agent object of the process: created by main, shared by reference by every task,
// never destroyed. `cfg` and `enrollment` are written only on the main task before any other
// task exists and are read without a lock afterwards; `client` serves all tasks at once; `mu`
// is the job lock, held by one job task from admission to its completion report.
#pragma once

#include <mutex>

#include "agent/config.h"
#include "platform/http.h"
#include "protocol/records.h"

namespace ostrel {

struct Agent {
  Config cfg;
  EnrollmentResponse enrollment;
  platform::HttpClient& client;
  std::mutex mu;
};

}  // namespace ostrel
