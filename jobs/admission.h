// Job admission and dispatch: the single entry point of job execution.
#pragma once

#include <string>

#include "base/error.h"
#include "jobs/job_context.h"
#include "protocol/records.h"

namespace ostrel {

inline constexpr std::string_view kInventoryKind = "builtin_inventory";

// Takes the job lock, refuses risk levels above 2 (-3) and payload digest mismatches (-4), and
// runs the job by kind. Every call ends with exactly one completion report.
void execute(JobContext& ctx, Job job);

// Compares the job's payload digest when one was sent.
[[nodiscard]] Result<void> verifyJobHash(const Job& job);

// The bytes the payload digest covers: for an inventory job the compact JSON text
// {"profile_id":"..."} of its profile id as delivered, for every other job its script.
[[nodiscard]] std::string jobPayloadText(const Job& job);

}  // namespace ostrel
