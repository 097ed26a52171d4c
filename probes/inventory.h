// The inventory document: twelve plain facts and the probes of a profile, run one at a time.
#pragma once

#include <string_view>

#include "base/json.h"

namespace ostrel {

inline constexpr std::string_view kDefaultProfile = "collect_inventory";
inline constexpr std::string_view kBootReadonlyProfile = "windows_boot_readonly";

[[nodiscard]] Json collectInventory(std::string_view profile, std::string_view mode);

}  // namespace ostrel
