/*
 * Backs the job interfaces with the real system: SystemJobFiles hands each file call straight to
 * the platform file functions or to writeSafeFile, and SystemHostFacts hands its two questions to
 * isElevated and windowsEnvironment, passing results and errors through unchanged.
 */
#include "jobs/job_services.h"

#include "jobs/attached_files.h"
#include "platform/fs.h"
#include "probes/host_facts.h"

namespace ostrel {
namespace {

class SystemJobFiles final : public JobFiles {
 public:
  Result<void> removeJobDirectory(const platform::HeldDirectory& workDir,
                                  std::string_view name) override {
    return platform::removeAllIn(workDir, name);
  }
  Result<void> createJobDirectory(const platform::HeldDirectory& workDir,
                                  std::string_view name) override {
    return platform::createDirectoryIn(workDir, name);
  }
  Result<void> writeFile(std::string_view path, std::string_view bytes) override {
    return platform::writeFile(path, bytes);
  }
  Result<void> placeAttachedFile(std::string_view jobDir, std::string_view path,
                                 std::string_view contentBase64) override {
    return writeSafeFile(jobDir, path, contentBase64);
  }
};

class SystemHostFacts final : public HostFacts {
 public:
  bool isElevated(std::stop_token stop) override { return ostrel::isElevated(stop); }
  std::string environmentKind() override { return windowsEnvironment(); }
};

}  // namespace

// The function-local static is built on the first call, and the language runs that construction
// once even when first calls from several tasks race, so every caller gets the same object.
JobFiles& systemJobFiles() {
  static SystemJobFiles files;
  return files;
}

HostFacts& systemHostFacts() {
  static SystemHostFacts host;
  return host;
}

}  // namespace ostrel
