// POSIX has no WOW64: no work directory is refused for it.
#include "platform/wow64.h"

namespace ostrel::platform {

std::optional<std::string> workDirectoryRefusal(std::string_view) { return std::nullopt; }

}  // namespace ostrel::platform
