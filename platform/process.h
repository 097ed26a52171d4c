// Child processes. Programs are found by name in the directories of PATH only (with the
// extensions of PATHEXT on Windows), never in the current or the job directory. On POSIX the
// argument vector is passed as given; on Windows the command line is built with the standard
// quoting that CommandLineToArgvW undoes. Standard input is the null device. A child inherits
// only its standard input, output and error (its own pipe ends), even while another child is
// being started on another task.
//
// Each child runs with the processes it starts in a group of its own (POSIX: a process group led
// by the child; Windows: a Job Object it is placed in before it runs). Ending a child before it
// has exited ends that whole group; a child that exits on its own leaves what it started running.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrel::platform {

// Full path of `program` found on PATH, or a not-found error naming the program, whose text is
// `exec: "<program>": executable file not found in $PATH` (Windows: `... in %PATH%`). Only
// absolute PATH entries are searched, in order; empty and relative entries are skipped, so the
// current directory is never searched. POSIX: the first regular file that may be executed.
// Windows: the name as given when it has an extension, then the name with each extension of
// PATHEXT (".COM;.EXE;.BAT;.CMD" when unset), per directory. An absolute `program` is taken as it
// is; a relative name with a separator in it is never found (it would depend on the current
// directory). Under WOW64 a PATH entry inside System32 is searched under Sysnative (wow64.h).
[[nodiscard]] Result<std::string> findOnPath(std::string_view program);

// Quotes one argument so that CommandLineToArgvW yields it back unchanged: an argument that is
// empty or holds a blank, a tab or a quotation mark is enclosed in quotation marks; inside, a
// quotation mark is preceded by a backslash, and backslashes are doubled only where they come
// before a quotation mark or the closing one. Anything else is returned as it is.
[[nodiscard]] std::string quoteWindowsArgument(std::string_view arg);

// The Windows command line: the program name as written (enclosed in quotation marks only when it
// is empty or holds a blank or a tab), then each argument quoted as above, one blank apart. With
// `wrapLastArgumentForCmd` the last argument, always quoted, is enclosed in one more pair of
// quotation marks: `cmd.exe /s /c` removes the first and the last quotation mark of what follows
// "/c", so ""C:\a b\x.cmd"" reaches it as "C:\a b\x.cmd". Pure; built on every platform.
[[nodiscard]] std::string windowsCommandLine(std::string_view program,
                                             const std::vector<std::string>& args,
                                             bool wrapLastArgumentForCmd = false);

// Splits a Windows command line as the C runtime and CommandLineToArgvW do (Microsoft's "Parsing
// C++ command-line arguments"), the program name first: the name runs to the next blank or tab,
// or when it begins with a quotation mark to the next one, without escapes. Then arguments are
// separated by blanks and tabs outside quotation marks; a quotation mark opens or closes a quoted
// part (inside one, "" is a literal quotation mark and the part goes on); 2n backslashes before a
// quotation mark are n backslashes and the mark is a delimiter, 2n+1 are n and a literal mark;
// other backslashes are literal. The inverse of windowsCommandLine; pure, built everywhere.
[[nodiscard]] std::vector<std::string> splitWindowsCommandLine(std::string_view line);

struct CombinedRun {
  std::string output;  // standard output and standard error, in the order written
  // "exit status N" or the start failure; none for status 0 in time. ErrorCode::kDeadline when
  // the deadline passed (or the stop came) before the run was over, its text then empty unless
  // the run also failed.
  std::optional<Error> error;
  [[nodiscard]] bool timedOut() const { return error && error->code == ErrorCode::kDeadline; }
};

// Runs a program with the agent's environment and current directory, one buffer for both output
// streams, under the one supervisor (platform/supervisor.h): its group is ended when `timeout`
// passes or when `stop` is requested (both reported as a time-out). Never fails: every failure
// is in the result. A child ended at the deadline reports exit status 1 on every build (the
// status of a terminated Windows process); on POSIX a child ended by another signal N reports
// 128+N. At the deadline the processes the child started are ended with it; after an exit in time
// they are left running, and what they write is collected while it flows, within the
// supervisor's grace. Safe to call from several tasks at once.
[[nodiscard]] CombinedRun runCombined(std::string_view program,
                                      const std::vector<std::string>& args,
                                      std::chrono::milliseconds timeout, std::stop_token stop = {});

// runCombined as text: the output with each run of invalid UTF-8 made one U+FFFD, trimmed, then a
// line "ERROR: <run error>" for a run error and "ERROR: command timeout" for a time-out, each
// after a line feed, the whole capped like probe text. Never fails.
[[nodiscard]] std::string commandOutput(std::chrono::seconds timeout, std::string_view program,
                                        const std::vector<std::string>& arguments);

// The read end of a pipe. Read() returns 0 at the end of the pipe (a broken pipe on Windows
// counts as the end) and an error for anything else.
class PipeReader {
 public:
  virtual ~PipeReader() = default;
  [[nodiscard]] virtual Result<std::size_t> read(char* buffer, std::size_t size) = 0;
};

struct SpawnOptions {
  std::string program;  // looked up on PATH
  std::vector<std::string> args;
  std::string workDir;  // Windows-form path; empty: the agent's current directory
  // The complete environment, "NAME=value" entries, as given, except that the enrollment token
  // (see childEnvironment) is never passed on.
  std::vector<std::string> environment;
  // Windows: the command line ends with the last argument in the form `cmd.exe /s /c` expects
  // (see windowsCommandLine). POSIX: no effect, the argument is passed as it is.
  bool wrapLastArgumentForCmd = false;
  // Standard error goes into the standard output pipe, so both are read in the order written;
  // stderrPipe() then reads nothing.
  bool mergeOutput = false;
};

// A started child with two output pipes (standard output, standard error). All members may be
// called from different tasks at once (a stream task reads a pipe while the job task waits and
// the deadline terminates). Destroying a Child that is still running terminates it (as
// terminate() does), so no child outlives its owner unwaited.
class Child {
 public:
  virtual ~Child() = default;
  virtual PipeReader& stdoutPipe() = 0;
  virtual PipeReader& stderrPipe() = 0;
  // Waits for the child to exit until `deadline`; std::nullopt when the deadline came first.
  // An Error when waiting failed. The value is the 32-bit exit status.
  [[nodiscard]] virtual Result<std::optional<std::uint32_t>> waitUntil(
      std::chrono::steady_clock::time_point deadline) = 0;
  // Ends the child and every process it started that is still in its group, at once (no
  // clean-up), unless waitUntil has already reported the child's exit: what a child that exited on
  // its own started is left running.
  virtual void terminate() = 0;
  // Closes the read ends of both pipes; a reader blocked in read() returns. From then on reads
  // never wait: they hand over what each pipe held at that moment (at most that many bytes, never
  // what is written later), then report the end.
  virtual void closePipes() = 0;
};

// Starts a child: the program found by findOnPath, the working directory and environment of
// `options`, the null device as standard input, one new pipe for each output stream. Fails with
// the not-found text, `exec: "<program>": <system text>` when the system refuses to start it, or
// `pipe: <system text>`. Safe to call from several tasks at once.
[[nodiscard]] Result<std::unique_ptr<Child>> spawn(const SpawnOptions& options);

// The environment a child is given: `entries` without OSTREL_ENROLLMENT_TOKEN (its name compared
// as the system compares names), which stays with the agent: no script, probe or program they
// leave running can read it.
[[nodiscard]] std::vector<std::string> childEnvironment(std::vector<std::string> entries);

// How children are started: the system (spawn above), or a test's stand-in that fails or hands
// back a child of its own making. Safe for use by several tasks at once.
class Launcher {
 public:
  virtual ~Launcher() = default;
  [[nodiscard]] virtual Result<std::unique_ptr<Child>> spawn(const SpawnOptions& options) = 0;
};

// The launcher that calls spawn. One per process, never destroyed.
[[nodiscard]] Launcher& systemLauncher();

}  // namespace ostrel::platform
