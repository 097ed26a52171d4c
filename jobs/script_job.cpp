#include "jobs/script_job.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "base/constants.h"
#include "base/paths.h"
#include "base/text.h"
#include "jobs/artifacts.h"
#include "jobs/attached_files.h"
#include "jobs/exit_codes.h"
#include "jobs/job_directory.h"
#include "jobs/stream.h"
#include "platform/fs.h"
#include "platform/host.h"
#include "platform/process.h"
#include "platform/supervisor.h"
#include "probes/host_facts.h"

namespace ostrel {

namespace {

constexpr std::string_view kSessionIdVar = "OSTREL_SESSION_ID";
constexpr std::string_view kJobIdVar = "OSTREL_JOB_ID";

platform::SpawnOptions interpreterFor(const Job& job, const std::string& jobDir,
                                      const std::string& scriptPath,
                                      std::vector<std::string> environment) {
  platform::SpawnOptions options;
  std::string script = platform::nativePath(scriptPath);
  if (job.Shell == "powershell") {
    options.program = "powershell.exe";
    options.args = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                    "Bypass",     "-File",           std::move(script)};
  } else {
    options.program = "cmd.exe";
    options.args = {"/d", "/s", "/c", std::move(script)};
    // cmd.exe /s strips the outer pair of quotation marks, so a path with a blank survives.
    options.wrapLastArgumentForCmd = true;
  }
  options.workDir = jobDir;
  options.environment = std::move(environment);
  return options;
}

}  // namespace

std::string outputCutOffNotice(bool deadlinePassed, std::uint64_t dropped) {
  const std::string count = "lines dropped: " + std::to_string(dropped) + "\n";
  if (deadlinePassed) return "output capture stopped after the deadline; " + count;
  if (dropped == 0) return std::string(kOutputCutOffText);
  std::string_view reason = kOutputCutOffText.substr(0, kOutputCutOffText.size() - 1);
  return std::string(reason) + "; " + count;
}

bool isValidJobId(std::string_view id) {
  // Windows PowerShell reads the -File path as a wildcard pattern, in which "[...]" matches one
  // character of a set: "job[12]" could run job1\execute.ps1.
  if (!paths::isPortableName(id) || id.find_first_of("[]") != std::string_view::npos) return false;
  // The agent's own files beside the job directories, compared as Windows compares names.
  for (std::string_view own : {std::string_view("agent-id.txt"), kLogFileName, kOldLogFileName}) {
    if (text::equalFoldAscii(id, own)) return false;
  }
  return true;
}

std::vector<std::string> scriptEnvironment(std::vector<std::string> inherited,
                                           std::string_view sessionId, std::string_view jobId) {
  std::erase_if(inherited, [](const std::string& entry) {
    std::string_view name = platform::environmentEntryName(entry);
    return text::equalFoldAscii(name, kSessionIdVar) || text::equalFoldAscii(name, kJobIdVar);
  });
  inherited.push_back(std::string(kSessionIdVar) + "=" + std::string(sessionId));
  inherited.push_back(std::string(kJobIdVar) + "=" + std::string(jobId));
  return inherited;
}

namespace {

// Whether the job may run here at all. Nothing is touched before this passes.
std::optional<JobEnd> admitScript(JobContext& ctx, const Job& job) {
  if (ctx.stop.stop_requested()) return agentStopped();
  if (job.RiskLevel >= 1 && !ctx.host.isElevated(ctx.stop)) {
    // A stop while asking leaves the answer in doubt: the job ends as stopped.
    if (ctx.stop.stop_requested()) return agentStopped();
    return JobEnd{kExitRefused, Error{std::string(kNotElevatedText)}};
  }
  if (!isValidJobId(job.ID)) return localFailure(std::string(kInvalidJobIdText));
  return std::nullopt;
}

// Where the script runs, as the interpreter is given it.
struct ScriptPlace {
  std::string absolute;    // the job directory, absolute: the interpreter's working directory
  std::string scriptPath;  // execute.ps1 or execute.cmd inside it
};

// Makes the job directory afresh (what a previous run of this id left is removed; in WinPE the
// directory goes again after the completion report, which `dir` outlives), places the attached
// files and writes the script.
Result<ScriptPlace> prepareJobDirectory(JobContext& ctx, const Job& job,
                                        const platform::HeldDirectory& workDir,
                                        std::optional<JobDirectory>& dir) {
  Result<JobDirectory> prepared =
      JobDirectory::prepare(ctx.files, workDir, job.ID, ctx.host.environmentKind() == "winpe");
  if (!prepared) return fail(prepared.error());
  dir.emplace(std::move(*prepared));
  for (const FileView file : job.Files) {
    Result<void> placed = ctx.files.placeAttachedFile(dir->path(), file.Path, file.ContentBase64);
    if (!placed) return fail(placed.error());
  }
  // The interpreter gets an absolute path, so a relative work directory works as well.
  Result<std::string> absolute = platform::absolutePath(dir->path());
  if (!absolute) return fail(absolute.error());
  ScriptPlace place;
  place.absolute = std::move(*absolute);
  Result<std::string> scriptPath =
      writeScriptFile(ctx.files, place.absolute, job.Shell, job.Script);
  if (!scriptPath) return fail(scriptPath.error());
  place.scriptPath = std::move(*scriptPath);
  return place;
}

// Starts the interpreter on the script, in the job directory, with the job's environment.
Result<std::unique_ptr<platform::Child>> startInterpreter(JobContext& ctx, const Job& job,
                                                          const ScriptPlace& place) {
  return ctx.launcher.spawn(
      interpreterFor(job, place.absolute, place.scriptPath,
                     scriptEnvironment(platform::environment(), ctx.sessionId, job.ID)));
}

// Supervises the interpreter, every line of its output reported as it is read, until it ends,
// runs past the deadline or the agent stops; then the notices of a cut-off output or of an
// interpreter that did not go.
JobEnd superviseInterpreter(JobContext& ctx, JobReport& report, platform::Child& child,
                            Clock::time_point deadline) {
  auto pumpAs = [&](std::string_view name) {
    return [&report, name](platform::OutputPort& port) { pumpLines(port, name, report); };
  };
  platform::Supervised run = platform::supervise(
      child, {{child.stdoutPipe(), pumpAs("stdout")}, {child.stderrPipe(), pumpAs("stderr")}},
      platform::Supervision{.clock = ctx.clock,
                            .deadline = deadline,
                            .stop = ctx.stop,
                            .startTask = ctx.startTask,
                            .onCutOff = [&] { report.outputCutOff(); }});

  using End = platform::Supervised::End;
  // Past the deadline what is still queued of the output may hold up the completion for a few
  // seconds only.
  if (run.end == End::DeadlinePassed) report.deadlinePassed();
  if (run.cutOff && run.end != End::Stopped && !ctx.stop.stop_requested()) {
    report.notice(outputCutOffNotice(run.end == End::DeadlinePassed, run.dropped));
  }
  if (run.error && run.end != End::Failed) {
    // The interpreter was ended and did not go: say so, it may still hold files of the job.
    report.notice("process error: " + run.error->text + "\n");
  }
  switch (run.end) {
    case End::Exited:
      if (run.status == 0) return {};
      return {static_cast<std::int32_t>(run.status), Error{text::exitStatusText(run.status)}};
    case End::DeadlinePassed:
      return {kExitTimedOut, Error{std::string(kJobTimeoutText)}};
    case End::Stopped:
      return agentStopped();
    case End::Failed:
      break;
  }
  return localFailure(run.error ? run.error->text : std::string("wait failed"));
}

void uploadArtifacts(const JobDirectory& dir, JobReport& report) {
  std::string artifactsDir = paths::join(dir.path(), "artifacts");
  if (Result<void> collected = uploadJobArtifacts(report, artifactsDir); !collected) {
    report.notice("Artifact collection warning: " + collected.error().text + "\n");
  }
}

}  // namespace

JobEnd ScriptJob::executeScript(const Job& job, JobReport& report) {
  if (std::optional<JobEnd> refused = admitScript(ctx_, job)) return *refused;
  const auto timeout =
      std::chrono::seconds(job.TimeoutSeconds > 0 ? job.TimeoutSeconds : kDefaultJobTimeoutSeconds);
  const platform::HeldDirectory& workDir = ctx_.heldWorkDir ? *ctx_.heldWorkDir : byPath_;
  Result<ScriptPlace> place = prepareJobDirectory(ctx_, job, workDir, dir_);
  if (!place) return localFailure(place.error().text);
  const Clock::time_point deadline = ctx_.clock.now() + timeout;
  Result<std::unique_ptr<platform::Child>> child = startInterpreter(ctx_, job, *place);
  if (!child) return localFailure(child.error().text);
  JobEnd end = superviseInterpreter(ctx_, report, **child, deadline);
  // A stopping agent sends the completion at once; the artifacts stay in the job directory.
  if (!ctx_.stop.stop_requested()) uploadArtifacts(*dir_, report);
  return end;
}

}  // namespace ostrel
