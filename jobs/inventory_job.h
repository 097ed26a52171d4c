// The built-in inventory job: the inventory document as an event and as a JSON artifact.
#pragma once

#include "jobs/job_context.h"
#include "jobs/job_report.h"
#include "protocol/records.h"

namespace ostrel {

// Collects the inventory for the job's profile ("collect_inventory" when empty), posts it in an
// inventory event, uploads it as "inventory-<profile>.json" and posts a summary line. The job
// ends with 0 once the inventory event went through, -1 when it did not (or the agent stopped
// while it was collected).
[[nodiscard]] JobEnd executeInventory(JobContext& ctx, const Job& job, JobReport& report);

}  // namespace ostrel
