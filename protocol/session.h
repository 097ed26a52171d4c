// The session with the management server: what every exchange after enrollment needs.
#pragma once

#include <string>

#include "platform/http.h"
#include "protocol/records.h"

namespace ostrel {

// One per process. `client` is the one HTTP client, safe for use by every task at once.
// `ServerURL` is the configured server address (enrollment and the default artifact address are
// built from it). `enrollment` is empty until enroll fills it, on the main task before any other
// task exists; afterwards the whole session is read-only and is read without a lock.
struct Session {
  platform::HttpClient& client;
  std::string ServerURL;
  EnrollmentResponse enrollment;
};

}  // namespace ostrel
