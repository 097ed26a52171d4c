// What a job uses of the system besides starting processes: the files of its job directory and
// two facts about the host. Each is a small interface whose default is the real system, so a test
// can run a job on an elevated host or with a removal that fails.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/fs.h"

namespace ostrel {

// The job directory's files. Errors are the platform's (platform/fs.h), unchanged. Safe for use
// by several tasks at once.
class JobFiles {
 public:
  virtual ~JobFiles() = default;
  // Removes the job directory `name` of the work directory `workDir` and everything in it,
  // through the held directory (platform::removeAllIn); a missing one is no error.
  [[nodiscard]] virtual Result<void> removeJobDirectory(const platform::HeldDirectory& workDir,
                                                        std::string_view name) = 0;
  // Creates the job directory `name` in `workDir` (platform::createDirectoryIn); an existing
  // directory is no error.
  [[nodiscard]] virtual Result<void> createJobDirectory(const platform::HeldDirectory& workDir,
                                                        std::string_view name) = 0;
  // Creates or replaces the file `path` with `bytes`.
  [[nodiscard]] virtual Result<void> writeFile(std::string_view path, std::string_view bytes) = 0;
  // Places one attached file inside `jobDir` (writeSafeFile: its checks and its errors).
  [[nodiscard]] virtual Result<void> placeAttachedFile(std::string_view jobDir,
                                                       std::string_view path,
                                                       std::string_view contentBase64) = 0;
};

// Facts about the host a job may depend on, worked out afresh on every call.
class HostFacts {
 public:
  virtual ~HostFacts() = default;
  // Whether the agent runs with administrative rights; false on doubt. A stop ends the asking.
  [[nodiscard]] virtual bool isElevated(std::stop_token stop) = 0;
  // "winpe" in a pre-installation or recovery environment, else "windows".
  [[nodiscard]] virtual std::string environmentKind() = 0;
};

// The real file system and host. One each per process, never destroyed.
[[nodiscard]] JobFiles& systemJobFiles();
[[nodiscard]] HostFacts& systemHostFacts();

}  // namespace ostrel
