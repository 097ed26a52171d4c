#include "platform/output_text.h"

namespace ostrel::platform {

// POSIX programs write what their locale says, UTF-8 on the systems the agent meets there; bytes
// that are not pass on unchanged.
std::string_view outputTextAsUtf8(std::string_view text, std::string&) { return text; }

}  // namespace ostrel::platform
