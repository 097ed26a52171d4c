#include "jobs/inventory_job.h"

#include <optional>
#include <string>
#include <utility>

#include "base/json.h"
#include "probes/inventory.h"
#include "protocol/artifact.h"
#include "protocol/events.h"

namespace ostrel {

void executeInventory(JobContext& ctx, const Job& job) {
  Session& session = ctx.session;
  const std::string profile = job.ProfileID.empty() ? std::string(kDefaultProfile) : job.ProfileID;
  Json inventory = collectInventory(profile, ctx.Mode);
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
  Result<void> posted = postEvent(session, inventoryEvent(session, job.ID, std::move(inventory)));
  if (!posted) {
    complete(session, job.ID, -1, posted.error());
    return;
  }
  if (writeError) {
    complete(session, job.ID, -1, writeError);
    return;
  }
  Result<void> uploaded = uploadArtifact(session, job.ID, "inventory-" + profile + ".json",
                                         "application/json", document);
  if (!uploaded) {
    (void)postOutput(session, job.ID, "stderr",
                     "Artifact upload failed: " + uploaded.error().text + "\n");
  }
  (void)postOutput(session, job.ID, "stdout",
                   "Read-only profile " + profile +
                       " completed. Inventory keys: " + std::to_string(keys) + ".\n");
  complete(session, job.ID, 0, std::nullopt);
}

}  // namespace ostrel
