#include "jobs/script_job.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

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
#include "probes/host_facts.h"

namespace ostrel {

namespace {

constexpr std::string_view kSessionIdVar = "OSTREL_SESSION_ID";
constexpr std::string_view kJobIdVar = "OSTREL_JOB_ID";

// Once terminated, a process is gone within moments; this only bounds a system that misbehaves.
constexpr std::chrono::seconds kTerminateWait{30};

// The name part of an environment entry. Windows keeps per-drive entries such as "=C:=C:\x"
// whose name begins with "=", so the search for the separator starts after the first byte.
std::string_view entryName(std::string_view entry) {
  std::size_t eq = entry.find('=', entry.empty() ? 0 : 1);
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

struct RunResult {
  std::int32_t exitCode = 0;
  std::string error;
};

RunResult resultOfExit(std::uint32_t status) {
  if (status == 0) return {};
  return {static_cast<std::int32_t>(status), text::exitStatusText(status)};
}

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
  return paths::isPortableName(id) && id.find_first_of("[]") == std::string_view::npos &&
         !text::equalFoldAscii(id, "agent-id.txt");
}

std::vector<std::string> scriptEnvironment(std::vector<std::string> inherited,
                                           std::string_view sessionId, std::string_view jobId) {
  std::erase_if(inherited, [](const std::string& entry) {
    std::string_view name = entryName(entry);
    return text::equalFoldAscii(name, kSessionIdVar) || text::equalFoldAscii(name, kJobIdVar);
  });
  inherited.push_back(std::string(kSessionIdVar) + "=" + std::string(sessionId));
  inherited.push_back(std::string(kJobIdVar) + "=" + std::string(jobId));
  return inherited;
}

void executeScript(JobContext& ctx, const Job& job) {
  JobReporter& reporter = ctx.reporter;
  auto finish = [&](std::int32_t code, std::string_view text) {
    std::optional<Error> error;
    if (!text.empty()) error = Error{std::string(text)};
    reporter.completion(job.ID, code, error);
  };

  if (job.RiskLevel >= 1 && !ctx.host.isElevated()) {
    finish(kExitRefused, kNotElevatedText);
    return;
  }
  auto timeout =
      std::chrono::seconds(job.TimeoutSeconds > 0 ? job.TimeoutSeconds : kDefaultJobTimeoutSeconds);
  if (!isValidJobId(job.ID)) {
    finish(kExitLocalFailure, kInvalidJobIdText);
    return;
  }

  const platform::HeldDirectory byPath(ctx.WorkDir);
  Result<JobDirectory> prepared =
      JobDirectory::prepare(ctx.files, ctx.HeldWorkDir ? *ctx.HeldWorkDir : byPath, job.ID,
                            ctx.host.environmentKind() == "winpe");
  if (!prepared) {
    finish(kExitLocalFailure, prepared.error().text);
    return;
  }
  const std::string& jobDir = prepared->path();
  for (const FilePayload& file : job.Files) {
    if (Result<void> placed = ctx.files.placeAttachedFile(jobDir, file.Path, file.ContentBase64);
        !placed) {
      finish(kExitLocalFailure, placed.error().text);
      return;
    }
  }
  // The interpreter gets an absolute path, so a relative work directory works as well.
  Result<std::string> absoluteDir = platform::absolutePath(jobDir);
  if (!absoluteDir) {
    finish(kExitLocalFailure, absoluteDir.error().text);
    return;
  }
  Result<std::string> scriptPath = writeScriptFile(ctx.files, *absoluteDir, job.Shell, job.Script);
  if (!scriptPath) {
    finish(kExitLocalFailure, scriptPath.error().text);
    return;
  }

  const Clock::time_point deadline = ctx.clock.now() + timeout;
  Result<std::unique_ptr<platform::Child>> started = ctx.launcher.spawn(
      interpreterFor(job, *absoluteDir, *scriptPath,
                     scriptEnvironment(platform::environment(), ctx.sessionId, job.ID)));
  if (!started) {
    finish(kExitLocalFailure, started.error().text);
    return;
  }
  platform::Child& child = **started;

  StreamGroup streams(2, ctx.clock);
  Result<std::thread> out =
      ctx.startTask([&] { stream(reporter, job.ID, "stdout", child.stdoutPipe(), streams); });
  Result<std::thread> err = fail("not started");
  if (out) {
    err = ctx.startTask([&] { stream(reporter, job.ID, "stderr", child.stderrPipe(), streams); });
  }
  if (!out || !err) {
    // Output that no task reads would block the script: the job ends here, as when the
    // interpreter cannot be started.
    std::string why = (out ? err : out).error().text;
    child.terminate();
    (void)child.waitUntil(std::chrono::steady_clock::now() + kTerminateWait);
    streams.cutOff();  // the reader that did start ends quietly
    child.closePipes();
    if (out) out->join();
    finish(kExitLocalFailure, "could not start an output stream task: " + why);
    return;
  }

  RunResult result;
  bool deadlinePassed = false;
  Result<std::optional<std::uint32_t>> waited = std::optional<std::uint32_t>();
  (void)ctx.clock.waitUntil(deadline, [&](std::chrono::steady_clock::time_point limit) {
    waited = child.waitUntil(limit);
    return !waited || waited->has_value();
  });
  if (waited && !waited->has_value()) {
    child.terminate();
    waited = child.waitUntil(std::chrono::steady_clock::now() + kTerminateWait);
  } else if (!waited) {
    // The job ends here, so its interpreter must not run on beside the next job.
    child.terminate();
  }
  deadlinePassed = ctx.clock.now() >= deadline;
  if (!waited) {
    result = {kExitLocalFailure, waited.error().text};
  } else if (waited->has_value()) {
    result = resultOfExit(**waited);
  }
  if (deadlinePassed) result = {kExitTimedOut, std::string(kJobTimeoutText)};

  // Every line the interpreter wrote is posted before the job completes, within bounds. A
  // process the script started may inherit the pipes and keep them open, and a flood of output
  // may still wait to be posted: once nothing has arrived for a while after the exit, and at the
  // latest a while after the deadline, the output is cut off. What is left is then read without
  // being posted (for a moment, unless nothing flows any more), counted, and the pipes closed.
  Clock::time_point hardLimit = std::max(ctx.clock.now(), deadline) + kOutputDrainGrace;
  StreamGroup::DrainEnd drained = streams.waitWhileBusy(kOutputDrainGrace, hardLimit);
  const bool cutOff = drained != StreamGroup::DrainEnd::AllDone;
  if (cutOff) {
    streams.cutOff();
    if (drained == StreamGroup::DrainEnd::HardLimit) {
      (void)streams.waitUntil(ctx.clock.now() + kCutOffReadBound);
    }
    child.closePipes();
  }
  out->join();
  err->join();
  if (cutOff)
    (void)reporter.faultNotice(job.ID, outputCutOffNotice(deadlinePassed, streams.dropped()));
  child.closePipes();

  std::string artifactsDir = paths::join(jobDir, "artifacts");
  if (Result<void> collected = uploadJobArtifacts(reporter, job.ID, artifactsDir); !collected) {
    (void)reporter.faultNotice(job.ID,
                               "Artifact collection warning: " + collected.error().text + "\n");
  }
  finish(result.exitCode, result.error);
}

}  // namespace ostrel
