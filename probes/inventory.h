// The inventory document: twelve plain facts and the probes of a profile, run one at a time.
#pragma once

#include <chrono>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/json.h"

namespace ostrel {

inline constexpr std::string_view kDefaultProfile = "collect_inventory";
inline constexpr std::string_view kBootReadonlyProfile = "windows_boot_readonly";

// Builds the document for `profile` (only "windows_boot_readonly", exactly, adds the boot
// probes) with `mode` as the agent mode. Never fails: each probe's failure stays in its own
// result. Blocks for as long as the probes take, one PowerShell process at a time. Once `stop` is
// requested the probe under way is ended and no further probe runs (the document is then not
// complete; the caller knows of the stop).
[[nodiscard]] Json collectInventory(std::string_view profile, std::string_view mode,
                                    std::stop_token stop = {});

// One probe of the document: its key, its time-out and its PowerShell text.
struct InventoryProbe {
  std::string_view key;
  int timeoutSeconds;
  std::string_view text;
};

// The probe tables, in the order the probes run: for every profile; for the boot profile; then
// on an installed Windows the two scans, else the offline candidates.
[[nodiscard]] std::span<const InventoryProbe> commonProbes();
[[nodiscard]] std::span<const InventoryProbe> bootReadonlyProbes();
[[nodiscard]] std::span<const InventoryProbe> onlineScanProbes();
[[nodiscard]] std::span<const InventoryProbe> offlineCandidateProbes();

// UTC in RFC 3339 form with whole seconds: "2024-05-01T08:09:10Z".
[[nodiscard]] std::string rfc3339Utc(std::chrono::system_clock::time_point when);

}  // namespace ostrel
