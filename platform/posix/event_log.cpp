// POSIX has no event log of the agent's: a failure is on standard error, which is all there is.
#include "platform/event_log.h"

namespace ostrel::platform {

void reportToEventLog(std::string_view) {}

}  // namespace ostrel::platform
