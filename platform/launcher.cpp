// The system's launcher: the seam between callers that start children and the backend's spawn.
#include "platform/process.h"

namespace ostrel::platform {
namespace {

class SystemLauncher final : public Launcher {
 public:
  Result<std::unique_ptr<Child>> spawn(const SpawnOptions& options) override {
    return platform::spawn(options);
  }
};

}  // namespace

Launcher& systemLauncher() {
  static SystemLauncher launcher;
  return launcher;
}

}  // namespace ostrel::platform
