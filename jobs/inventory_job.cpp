#include "jobs/inventory_job.h"

#include <optional>
#include <string>
#include <utility>

#include "base/json.h"
#include "jobs/exit_codes.h"
#include "probes/inventory.h"

namespace ostrel {

void executeInventory(JobContext& ctx, const Job& job) {
  JobReporter& reporter = ctx.reporter;
  const JobRun run{job.ID, job.Admission};
  const std::string profile = job.ProfileID.empty() ? std::string(kDefaultProfile) : job.ProfileID;
  Json inventory = collectInventory(profile, ctx.Mode, ctx.stop);
  if (ctx.stop.stop_requested()) {
    // The document is not complete: the agent is stopping and says so instead.
    reporter.completion(run, kExitLocalFailure, Error{std::string(kAgentStoppedText)});
    return;
  }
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
  Result<void> posted = reporter.inventory(run, std::move(inventory));
  if (!posted) {
    reporter.completion(run, kExitLocalFailure, posted.error());
    return;
  }
  if (writeError) {
    reporter.completion(run, kExitLocalFailure, writeError);
    return;
  }
  Result<void> uploaded =
      reporter.artifact(run, "inventory-" + profile + ".json", "application/json", document);
  if (!uploaded) {
    (void)reporter.faultNotice(run, "Artifact upload failed: " + uploaded.error().text + "\n");
  }
  (void)reporter.outputLine(run, "stdout",
                            "Read-only profile " + profile +
                                " completed. Inventory keys: " + std::to_string(keys) + ".\n");
  reporter.completion(run, 0, std::nullopt);
}

}  // namespace ostrel
