/*
 * Writes under dataDir_. appendLine serializes appends behind appendMu_. storeInventory and
 * storeArtifact take no lock; each creates its directories before it writes.
 */
#include "devserver/storage.h"

#include "devserver/data_dir.h"
#include "devserver/storage_names.h"

namespace ostrel::devserver {

Result<void> Storage::appendLine(std::string_view file, std::string_view line) {
  std::lock_guard lock(appendMu_);
  // The line feed is added here, so each call appends exactly one line.
  return appendPrivateFile(dataDir_ + "/" + std::string(file), std::string(line) + "\n");
}

Result<std::string> Storage::storeInventory(std::string_view jobId,
                                            const nlohmann::json& inventory) {
  std::string dir = dataDir_ + "/inventory";
  // The job id becomes one encoded element: "../x" gives "%2E.%2Fx" and an empty id gives "%", so
  // the file stays directly in inventory.
  std::string path = dir + "/" + fileNameElement(jobId) + ".json";
  if (auto made = makeDirectories(dir); !made) return fail(made.error());
  auto written = writePrivateFile(
      path, inventory.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  if (!written) return fail(written.error());
  return path;
}

Result<std::string> Storage::storeArtifact(std::string_view sessionId, std::string_view jobId,
                                           const std::string& relativePath,
                                           std::string_view bytes) {
  std::string dir =
      dataDir_ + "/artifacts/" + fileNameElement(sessionId) + "/" + fileNameElement(jobId);
  std::string path = dir + "/" + relativePath;
  // The directory to create is everything before the last '/', so the subdirectories of
  // relativePath are made too; "logs/run.log" creates <job>/logs.
  if (auto made = makeDirectories(path.substr(0, path.rfind('/'))); !made) {
    return fail(made.error());
  }
  if (auto written = writePrivateFile(path, bytes); !written) return fail(written.error());
  return path;
}

}  // namespace ostrel::devserver
