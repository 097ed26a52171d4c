// The Linux stand-ins for the Windows programs the agent runs (powershell.exe, cmd.exe, reg.exe:
// small sh scripts in tests/standins), and scoped environment changes that choose their
// behaviour. The stand-ins' own header comments list the variables they read.
//
//   ostrel::standins::ScopedPath path(ostrel::standins::standinsDir());  // stand-ins first on PATH
//   ostrel::standins::ScopedEnv mode("OSTREL_STANDIN_PS_MODE", "hang");
//   Json result = powershellJSON(std::chrono::seconds(1), "Get-Thing");
//
// Environment changes are process-wide: make them before starting threads that read the
// environment, and undo them (by destruction) in reverse order.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::standins {

// True in the Windows build (where the stand-ins are not used: tests that need them skip).
[[nodiscard]] bool isWindowsBuild();

// Absolute path of tests/standins: from OSTREL_SOURCE_DIR (set by CTest), else from this
// source file's own location.
[[nodiscard]] std::string standinsDir();

// Sets (or, with std::nullopt, removes) one environment variable; restores the previous state
// on destruction.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Puts `dir` in front of PATH (the system's list separator), or, with `only`, makes PATH exactly
// `dir`; restores PATH on destruction.
class ScopedPath {
 public:
  explicit ScopedPath(std::string_view dir, bool only = false);

 private:
  ScopedEnv env_;
};

// Shorthand: the stand-ins first on PATH, for the lifetime of the object.
class WithStandins {
 public:
  WithStandins() : path_(standinsDir()) {}

 private:
  ScopedPath path_;
};

}  // namespace ostrel::standins
