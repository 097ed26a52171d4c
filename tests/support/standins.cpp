#include "tests/support/standins.h"

#include <cstdio>
#include <cstdlib>

#include "platform/fs.h"
#include "platform/host.h"

namespace ostrel::standins {
namespace {

void writeEnv(const std::string& name, const std::optional<std::string>& value) {
  auto set = value ? platform::setEnv(name, std::string_view(*value))
                   : platform::setEnv(name, std::nullopt);
  if (!set) {
    std::fprintf(stderr, "cannot set %s: %s\n", name.c_str(), set.error().text.c_str());
    std::abort();  // a test that can't choose its environment would test the wrong thing
  }
}

}  // namespace

// The Windows build keeps backslashes in native paths; the POSIX build turns them into slashes.
bool isWindowsBuild() { return platform::nativePath("a\\b") == "a\\b"; }

std::string standinsDir() {
  if (auto source = platform::getEnv("OSTREL_SOURCE_DIR"); source && !source->empty()) {
    return *source + "/tests/standins";
  }
  std::string here = __FILE__;  // .../tests/support/standins.cpp
  for (int up = 0; up < 2; ++up) {
    auto slash = here.find_last_of("/\\");
    if (slash == std::string::npos) return "tests/standins";
    here.resize(slash);
  }
  return here + "/standins";
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), previous_(platform::getEnv(name_.c_str())) {
  writeEnv(name_, value);
}

ScopedEnv::~ScopedEnv() { writeEnv(name_, previous_); }

ScopedPath::ScopedPath(std::string_view dir, bool only)
    : env_("PATH", [&] {
        std::string path(dir);
        auto old = platform::getEnv("PATH");
        if (!only && old && !old->empty()) path += (isWindowsBuild() ? ";" : ":") + *old;
        return path;
      }()) {}

}  // namespace ostrel::standins
