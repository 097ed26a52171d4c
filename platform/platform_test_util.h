// Helpers shared by the platform tests: one shell per build, the argv_echo test program and a
// scoped current directory (a scoped environment variable is standins::ScopedEnv). Test-only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/process.h"
#include "tests/support/standins.h"

namespace ostrel::platform::testing {

#ifdef _WIN32
inline constexpr bool kWindows = true;
inline constexpr char kPathListSeparator = ';';
inline constexpr const char* kExeSuffix = ".exe";
#else
inline constexpr bool kWindows = false;
inline constexpr char kPathListSeparator = ':';
inline constexpr const char* kExeSuffix = "";
#endif

// The system shell running one command line: cmd.exe /d /c on Windows, sh -c on POSIX.
inline std::string shellProgram() { return kWindows ? "cmd.exe" : "sh"; }
inline std::vector<std::string> shellArgs(const std::string& script) {
  if (kWindows) return {"/d", "/c", script};
  return {"-c", script};
}

// A program that runs for a long while and can be terminated.
inline std::string longProgram() { return kWindows ? "ping.exe" : "sleep"; }
inline std::vector<std::string> longArgs() {
  if (kWindows) return {"-n", "60", "127.0.0.1"};
  return {"60"};
}

// Output with the differences of the two shells taken out: CRs, and the blank cmd's echo keeps
// before a redirection.
inline std::string normalized(std::string s) {
  std::erase(s, '\r');
  std::erase(s, ' ');
  return s;
}

// The build tree, as CTest tells it; under Wine a Unix path is reached through drive Z:.
inline std::string binaryDir() {
  std::string dir = getEnv("OSTREL_BINARY_DIR").value_or(OSTREL_TEST_BINARY_DIR);
  if (kWindows && !dir.empty() && dir[0] == '/') {
    dir = "Z:" + dir;
    for (char& c : dir) {
      if (c == '/') c = '\\';
    }
  }
  return dir;
}

inline std::string argvEchoPath() {
  return (std::filesystem::path(binaryDir()) / "tests" / "support" /
          (std::string("argv_echo") + kExeSuffix))
      .string();
}

class ScopedCurrentDir {
 public:
  explicit ScopedCurrentDir(const std::string& dir) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCurrentDir() {
    std::error_code ec;
    std::filesystem::current_path(saved_, ec);
  }
  ScopedCurrentDir(const ScopedCurrentDir&) = delete;
  ScopedCurrentDir& operator=(const ScopedCurrentDir&) = delete;

 private:
  std::filesystem::path saved_;
};

}  // namespace ostrel::platform::testing
