// What the development server keeps under its data directory: events and enrollments as JSON
// lines, inventories as one file per job, artifacts under the session and job they came from.
// Every place is built from file-name elements (storage_names.h), so nothing an agent sends can
// land outside the directory meant for it. Files are created with private modes.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::devserver {

class Storage {
 public:
  explicit Storage(std::string dataDir) : dataDir_(std::move(dataDir)) {}

  // Appends `line` and a line feed to <data>/<file>. Safe from any thread: appends to the
  // files are serialized.
  [[nodiscard]] Result<void> appendLine(std::string_view file, std::string_view line);

  // Writes the inventory of `jobId`, indented, to <data>/inventory/<job>.json; returns the path.
  [[nodiscard]] Result<std::string> storeInventory(std::string_view jobId,
                                                   const nlohmann::json& inventory);

  // Writes an artifact to <data>/artifacts/<session>/<job>/<relativePath> (a path that
  // artifactRelativePath made); returns the path.
  [[nodiscard]] Result<std::string> storeArtifact(std::string_view sessionId,
                                                  std::string_view jobId,
                                                  const std::string& relativePath,
                                                  std::string_view bytes);

 private:
  std::string dataDir_;
  std::mutex appendMu_;
};

}  // namespace ostrel::devserver
