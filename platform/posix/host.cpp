// Host facts and the environment on POSIX.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>
#include <csignal>

#include "platform/host.h"
#include "platform/posix/posix_support.h"

extern char** environ;

namespace ostrel::platform {

Result<std::string> hostName() {
  char buffer[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return fail(posixError("hostname", errno));
  return std::string(buffer);
}

std::optional<std::string> getEnv(const char* name) {
  const char* value = ::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::vector<std::string> environment() {
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    out.emplace_back(*entry);
  }
  return out;
}

Result<void> setEnv(std::string_view name, std::optional<std::string_view> value) {
  std::string n(name);
  int rc = value ? ::setenv(n.c_str(), std::string(*value).c_str(), 1) : ::unsetenv(n.c_str());
  if (rc != 0) return fail(posixError("setenv " + n, errno));
  return {};
}

std::string tempDirectory() {
  const char* dir = ::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') return "/tmp";
  return dir;
}

bool environmentNamesEqual(std::string_view a, std::string_view b) { return a == b; }

}  // namespace ostrel::platform

namespace ostrel::platform {

std::vector<std::string> startProcess(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

std::optional<bool> tokenIsElevated() { return ::geteuid() == 0; }

}  // namespace ostrel::platform
