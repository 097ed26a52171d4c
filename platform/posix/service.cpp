// POSIX has no Service Control Manager: the process is never a service.
#include "platform/service.h"

namespace ostrel::platform {

Result<std::optional<int>> runAsService(const std::function<int(ServiceStatus&)>&,
                                        std::function<void()>) {
  return std::optional<int>();
}

}  // namespace ostrel::platform
