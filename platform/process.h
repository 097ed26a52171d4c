// Child processes. Programs are found by name in the directories of PATH only (with the
// extensions of PATHEXT on Windows), never in the current or the job directory. On POSIX the
// argument vector is passed as given; on Windows the command line is built with the standard
// quoting that CommandLineToArgvW undoes. Standard input is the null device. A child inherits
// only its own pipe ends, even while another child is being started on another task.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrel::platform {

// Full path of `program` found on PATH, or a not-found error naming the program.
[[nodiscard]] Result<std::string> findOnPath(std::string_view program);

// Windows command line for a program name and its arguments (exposed for tests on every build).
[[nodiscard]] std::string quoteWindowsArgument(std::string_view arg);
[[nodiscard]] std::string windowsCommandLine(std::string_view program,
                                             const std::vector<std::string>& args);

struct CombinedRun {
  std::string output;             // standard output and standard error, in the order written
  std::optional<Error> runError;  // "exit status N" or the start failure; none for status 0
  bool timedOut = false;          // the deadline passed before the run was over
};

// Runs a program with the agent's environment and current directory, one buffer for both output
// streams, and terminates it when `timeout` passes. Never fails: every failure is in the result.
[[nodiscard]] CombinedRun runCombined(std::string_view program,
                                      const std::vector<std::string>& args,
                                      std::chrono::milliseconds timeout);

// The read end of a pipe. Read() returns 0 at the end of the pipe (a broken pipe on Windows
// counts as the end) and an error for anything else.
class PipeReader {
 public:
  virtual ~PipeReader() = default;
  [[nodiscard]] virtual Result<std::size_t> read(char* buffer, std::size_t size) = 0;
};

struct SpawnOptions {
  std::string program;               // looked up on PATH
  std::vector<std::string> args;
  std::string workDir;               // Windows-form path
  std::vector<std::string> environment;  // complete environment, "NAME=value" entries
};

// A started child with two output pipes (standard output, standard error).
class Child {
 public:
  virtual ~Child() = default;
  virtual PipeReader& stdoutPipe() = 0;
  virtual PipeReader& stderrPipe() = 0;
  // Waits for the child to exit until `deadline`; std::nullopt when the deadline came first.
  // An Error when waiting failed. The value is the 32-bit exit status.
  [[nodiscard]] virtual Result<std::optional<std::uint32_t>> waitUntil(
      std::chrono::steady_clock::time_point deadline) = 0;
  // Terminates the child at once (no clean-up); processes it started are left alone.
  virtual void terminate() = 0;
  // Closes the read ends of both pipes; a reader blocked in read() returns.
  virtual void closePipes() = 0;
};

[[nodiscard]] Result<std::unique_ptr<Child>> spawn(const SpawnOptions& options);

}  // namespace ostrel::platform
