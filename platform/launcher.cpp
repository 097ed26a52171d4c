// What every start of a child shares, whichever backend runs it: the environment it is given and
// the launcher, the seam between callers and the backend's spawn.
#include <string_view>

#include "platform/host.h"
#include "platform/process.h"

namespace ostrel::platform {
namespace {

constexpr std::string_view kEnrollmentTokenVar = "OSTREL_ENROLLMENT_TOKEN";

class SystemLauncher final : public Launcher {
 public:
  Result<std::unique_ptr<Child>> spawn(const SpawnOptions& options) override {
    return platform::spawn(options);
  }
};

}  // namespace

std::vector<std::string> childEnvironment(std::vector<std::string> entries) {
  std::erase_if(entries, [](const std::string& entry) {
    return environmentNamesEqual(environmentEntryName(entry), kEnrollmentTokenVar);
  });
  return entries;
}

Launcher& systemLauncher() {
  static SystemLauncher launcher;
  return launcher;
}

}  // namespace ostrel::platform
