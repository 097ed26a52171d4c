// Media types the operating system registers for file extensions (Windows: the "Content Type"
// value of the extension's key in the classes root). POSIX registers none.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::platform {

// `extension` is lower case with its dot (".pdf"). std::nullopt when the system has no entry.
[[nodiscard]] std::optional<std::string> systemMediaType(std::string_view extension);

}  // namespace ostrel::platform
