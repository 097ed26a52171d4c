#include "jobs/inventory_job.h"

#include <optional>
#include <string>
#include <utility>

#include "base/json.h"
#include "jobs/exit_codes.h"
#include "probes/inventory.h"

namespace ostrel {

JobEnd executeInventory(JobContext& ctx, const Job& job, JobReport& report) {
  const std::string profile = job.ProfileID.empty() ? std::string(kDefaultProfile) : job.ProfileID;
  Json inventory = collectInventory(profile, ctx.mode, ctx.stop);
  // The document is not complete: the agent is stopping and says so instead.
  if (ctx.stop.stop_requested()) return agentStopped();
  const std::size_t keys = inventory.is_object() ? inventory.size() : 0;

  // The indented text is written before the document moves into the event, so the document is
  // not copied; a failure to write it still counts only after the event went through.
  std::string document;
  std::optional<Error> writeError;
  try {
    document = writeIndented(inventory);
  } catch (const std::exception& e) {
    writeError = Error{e.what()};
  }
  Result<void> posted = report.inventory(std::move(inventory));
  if (!posted) return {kExitLocalFailure, posted.error()};
  if (writeError) return {kExitLocalFailure, writeError};
  Result<void> uploaded =
      report.artifact("inventory-" + profile + ".json", "application/json", document);
  if (!uploaded) report.notice("Artifact upload failed: " + uploaded.error().text + "\n");
  report.output("stdout", "Read-only profile " + profile +
                              " completed. Inventory keys: " + std::to_string(keys) + ".\n");
  return {};
}

}  // namespace ostrel
