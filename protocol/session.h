// The session with the management server: what every exchange after enrollment needs.
#pragma once

#include <stop_token>
#include <string>

#include "platform/http.h"
#include "protocol/records.h"

namespace ostrel {

// One per process. `client` is the one HTTP client, safe for use by every task at once.
// `ServerURL` is the configured server address (enrollment and the default artifact address are
// built from it). `enrollment` is empty until enroll fills it, on the main task before any other
// task exists; afterwards the whole session is read-only and is read without a lock.
//
// Two stop tokens bound its requests when the agent stops. What serves only a running agent
// (enrollment, the poll, heartbeats) is given up as soon as `stop` is requested. A job's reports
// (events, artifacts, its completion) still go out after the stop, so that every job's fate is
// told, until `cutoff` is requested at the stop's deadline; then they are given up too.
struct Session {
  platform::HttpClient& client;
  std::string ServerURL;
  EnrollmentResponse enrollment;
  std::stop_token stop{};
  std::stop_token cutoff{};
};

}  // namespace ostrel
