// POSIX systems register no media types for the agent: the built-in table decides.
#include "platform/media_types.h"

namespace ostrel::platform {

std::optional<std::string> systemMediaType(std::string_view) { return std::nullopt; }

}  // namespace ostrel::platform
