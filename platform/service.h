// Running as a Windows service: the same program offers itself to the Service Control Manager
// first and runs as a console program when the manager did not start it.
#pragma once

#include <functional>
#include <optional>

#include "base/error.h"

namespace ostrel::platform {

// How a service's body tells the Service Control Manager how it goes.
class ServiceStatus {
 public:
  virtual ~ServiceStatus() = default;
  // The service is configured and runs: RUNNING, accepting STOP, PRESHUTDOWN and SHUTDOWN from
  // now on.
  virtual void running() = 0;
  // The service has ended with `result` (as the body's result) although the body has not
  // returned: STOPPED now, for a process about to end on its own (a stop's backstop). Called at
  // most once; the body's later return reports nothing more.
  virtual void stopped(int result) = 0;
};

// Offers the process to the Service Control Manager. When the manager started the process as a
// service, runs `body` as that service and returns its result once the service has ended:
// START_PENDING (with a wait hint) until body calls running(); a STOP, PRESHUTDOWN or SHUTDOWN then
// reports STOP_PENDING (with a wait hint) and calls `onStop` on the manager's control task (it must
// return quickly); STOPPED when body returns, with no error for 0 and any other result as the
// service-specific exit code. Console control events that the system sends a service process
// (logoff, shutdown) are ignored: the manager's controls say when to stop.
//
// Returns std::nullopt when the process was not started as a service (a console run, and always
// on POSIX): the caller then runs as a console program. Fails with the system's text when the
// manager could not be asked.
[[nodiscard]] Result<std::optional<int>> runAsService(
    const std::function<int(ServiceStatus&)>& body, std::function<void()> onStop);

}  // namespace ostrel::platform
