// Running a program for its combined output, under the one supervisor.
#include <string>

#include "base/clock.h"
#include "base/text.h"
#include "platform/host.h"
#include "platform/process.h"
#include "platform/supervisor.h"

namespace ostrel::platform {

CombinedRun runCombined(std::string_view program, const std::vector<std::string>& args,
                        std::chrono::milliseconds timeout, std::stop_token stop) {
  Clock& clock = systemClock();
  const Clock::time_point deadline = clock.now() + timeout;
  CombinedRun run;
  SpawnOptions options;
  options.program = std::string(program);
  options.args = args;
  options.environment = environment();
  options.mergeOutput = true;
  Result<std::unique_ptr<Child>> started = systemLauncher().spawn(options);
  if (!started) {
    run.error = started.error();
    if (clock.now() >= deadline) run.error->code = ErrorCode::kDeadline;
    return run;
  }
  Child& child = **started;
  auto collect = [&run](PipeReader& reader, StreamGroup& group) {
    char buffer[65536];
    for (;;) {
      Result<std::size_t> n = reader.read(buffer, sizeof buffer);
      if (!n || *n == 0) return;
      group.noteProgress();
      if (!group.isCutOff()) run.output.append(buffer, *n);
    }
  };
  Supervised end = supervise(child, {{child.stdoutPipe(), collect}},
                             Supervision{.clock = clock, .deadline = deadline, .stop = stop});
  using End = Supervised::End;
  if (end.end == End::Failed || (end.error && !end.reaped)) {
    run.error = end.error;
  } else if (end.reaped && end.status != 0) {
    run.error = Error{text::exitStatusText(end.status)};
  }
  if (end.end == End::DeadlinePassed || end.end == End::Stopped) {
    if (!run.error) run.error = Error{};
    run.error->code = ErrorCode::kDeadline;
  }
  return run;
}

std::string commandOutput(std::chrono::seconds timeout, std::string_view program,
                          const std::vector<std::string>& arguments) {
  CombinedRun run = runCombined(program, arguments, timeout);
  std::string result(text::trimSpace(text::repairUtf8Runs(run.output)));
  if (run.error && !run.error->text.empty()) result += "\nERROR: " + run.error->text;
  if (run.timedOut()) result += "\nERROR: command timeout";
  return text::capText(std::move(result));
}

}  // namespace ostrel::platform
