#include "tests/support/standins.h"

#include <cstdlib>
#include <list>
#include <mutex>

namespace ostrel::standins {
namespace {

#ifdef _WIN32
constexpr bool kWindows = true;
constexpr char kListSeparator = ';';
#else
constexpr bool kWindows = false;
constexpr char kListSeparator = ':';
#endif

std::optional<std::string> readEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// putenv keeps the pointer it is given on POSIX, so every entry stays alive for the life of
// the process (tests set only a handful).
void writeEnv(const std::string& name, const std::optional<std::string>& value) {
  static std::mutex mu;
  static std::list<std::string> entries;
  std::lock_guard<std::mutex> lock(mu);
  std::string entry = name;
  if (value) {
    entry += "=" + *value;
  } else if (kWindows) {
    entry += "=";  // the C runtime on Windows removes a variable given an empty value
  }                // glibc removes a variable given its bare name
  entries.push_back(std::move(entry));
  ::putenv(entries.back().data());
}

}  // namespace

bool isWindowsBuild() { return kWindows; }

std::string standinsDir() {
  if (auto source = readEnv("OSTREL_SOURCE_DIR"); source && !source->empty()) {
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
    : name_(std::move(name)), previous_(readEnv(name_)) {
  writeEnv(name_, value);
}

ScopedEnv::~ScopedEnv() { writeEnv(name_, previous_); }

ScopedPath::ScopedPath(std::string_view dir, bool only)
    : env_("PATH", [&] {
        std::string path(dir);
        auto old = readEnv("PATH");
        if (!only && old && !old->empty()) path += kListSeparator + *old;
        return path;
      }()) {}

}  // namespace ostrel::standins
