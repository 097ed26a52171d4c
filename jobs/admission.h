// Job admission and dispatch: the single entry point of job execution.
#pragma once

#include <string>

#include "base/error.h"
#include "jobs/job_context.h"
#include "protocol/records.h"

namespace ostrel {

inline constexpr std::string_view kInventoryKind = "builtin_inventory";

// The highest risk level the agent runs.
inline constexpr int kMaxRiskLevel = 2;

// The completion error of a job whose risk level is above kMaxRiskLevel: "risk level 3 jobs are
// not supported". It names the lowest level refused, whatever the job's level (7 gets the same
// text), so that the server sees one text for one refusal.
[[nodiscard]] std::string riskRefusalText();

// Takes the job lock, refuses risk levels above kMaxRiskLevel (-3) and payload digest mismatches
// (-4), and runs the job by kind. Every call ends with exactly one completion report, sent here
// from how the job ended, after every other report of the job.
void execute(JobContext& ctx, Job job);

// Compares the job's payload digest when one was sent.
[[nodiscard]] Result<void> verifyJobHash(const Job& job);

// The bytes the payload digest covers: for an inventory job the compact JSON text
// {"profile_id":"..."} of its profile id as delivered, for every other job its script.
[[nodiscard]] std::string jobPayloadText(const Job& job);

}  // namespace ostrel
