// What every start of a child shares, whichever backend runs it: the environment it is given and
// the launcher, the seam between callers and the backend's spawn.
#include <string_view>

#include "platform/host.h"
#include "platform/process.h"

namespace ostrel::platform {
namespace {

constexpr std::string_view kEnrollmentTokenVar = "OSTREL_ENROLLMENT_TOKEN";

// The name part of an entry. Windows keeps per-drive entries such as "=C:=C:\x" whose name
// begins with "=", so the search for the separator starts after the first byte.
std::string_view entryName(std::string_view entry) {
  return entry.substr(0, entry.find('=', entry.empty() ? 0 : 1));
}

class SystemLauncher final : public Launcher {
 public:
  Result<std::unique_ptr<Child>> spawn(const SpawnOptions& options) override {
    return platform::spawn(options);
  }
};

}  // namespace

std::vector<std::string> childEnvironment(std::vector<std::string> entries) {
  std::erase_if(entries, [](const std::string& entry) {
    return environmentNamesEqual(entryName(entry), kEnrollmentTokenVar);
  });
  return entries;
}

Launcher& systemLauncher() {
  static SystemLauncher launcher;
  return launcher;
}

}  // namespace ostrel::platform
