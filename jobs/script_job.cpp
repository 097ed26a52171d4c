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
#include "jobs/stream.h"
#include "platform/fs.h"
#include "platform/host.h"
#include "platform/process.h"
#include "probes/host_facts.h"
#include "protocol/events.h"

namespace ostrel {

namespace {

using Clock = std::chrono::steady_clock;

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
    options.args = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File",
                    std::move(script)};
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

bool isValidJobId(std::string_view id) {
  return paths::isPortableName(id) && !text::equalFoldAscii(id, "agent-id.txt");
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
  Session& session = ctx.session;
  auto finish = [&](std::int32_t code, std::string_view text) {
    std::optional<Error> error;
    if (!text.empty()) error = Error{std::string(text)};
    complete(session, job.ID, code, error);
  };

  if (job.RiskLevel >= 1 && !isElevated()) {
    finish(-3, kNotElevatedText);
    return;
  }
  auto timeout = std::chrono::seconds(job.TimeoutSeconds > 0 ? job.TimeoutSeconds
                                                             : kDefaultJobTimeoutSeconds);
  if (!isValidJobId(job.ID)) {
    finish(-1, kInvalidJobIdText);
    return;
  }

  std::string jobDir = paths::join(ctx.WorkDir, job.ID);
  (void)platform::removeAll(jobDir);  // whatever cannot be removed is reused
  if (Result<void> made = platform::createDirectories(jobDir); !made) {
    finish(-1, made.error().text);
    return;
  }
  for (const FilePayload& file : job.Files) {
    if (Result<void> placed = writeSafeFile(jobDir, file.Path, file.ContentBase64); !placed) {
      finish(-1, placed.error().text);
      return;
    }
  }
  // The interpreter gets an absolute path, so a relative work directory works as well.
  Result<std::string> absoluteDir = platform::absolutePath(jobDir);
  if (!absoluteDir) {
    finish(-1, absoluteDir.error().text);
    return;
  }
  std::string scriptPath =
      paths::join(*absoluteDir, job.Shell == "powershell" ? "execute.ps1" : "execute.cmd");
  if (Result<void> written = platform::writeFile(scriptPath, job.Script); !written) {
    finish(-1, written.error().text);
    return;
  }

  const Clock::time_point deadline = Clock::now() + timeout;
  Result<std::unique_ptr<platform::Child>> started = platform::spawn(interpreterFor(
      job, *absoluteDir, scriptPath,
      scriptEnvironment(platform::environment(), session.enrollment.SessionID, job.ID)));
  if (!started) {
    finish(-1, started.error().text);
    return;
  }
  platform::Child& child = **started;

  StreamGroup streams(2);
  std::thread out([&] { stream(session, job.ID, "stdout", child.stdoutPipe(), streams); });
  std::thread err([&] { stream(session, job.ID, "stderr", child.stderrPipe(), streams); });

  RunResult result;
  bool deadlinePassed = false;
  Result<std::optional<std::uint32_t>> waited = child.waitUntil(deadline);
  if (waited && !waited->has_value()) {
    child.terminate();
    waited = child.waitUntil(Clock::now() + kTerminateWait);
  } else if (!waited) {
    // The job ends here, so its interpreter must not run on beside the next job.
    child.terminate();
  }
  deadlinePassed = Clock::now() >= deadline;
  if (!waited) {
    result = {-1, waited.error().text};
  } else if (waited->has_value()) {
    result = resultOfExit(**waited);
  }
  if (deadlinePassed) result = {-2, std::string(kJobTimeoutText)};

  // Every line the interpreter wrote is posted before the job completes. A process the script
  // started may inherit the pipes and keep them open; once nothing has arrived for a while after
  // the exit (and at the latest a while after the deadline), reading stops.
  Clock::time_point hardLimit = std::max(Clock::now(), deadline) + kOutputDrainGrace;
  bool cutOff = !streams.waitWhileBusy(kOutputDrainGrace, hardLimit);
  if (cutOff) {
    streams.cutOff();
    child.closePipes();
  }
  out.join();
  err.join();
  if (cutOff) (void)postOutput(session, job.ID, "stderr", kOutputCutOffText);
  child.closePipes();

  std::string artifactsDir = paths::join(jobDir, "artifacts");
  if (Result<void> collected = uploadJobArtifacts(session, job.ID, artifactsDir); !collected) {
    (void)postOutput(session, job.ID, "stderr",
                     "Artifact collection warning: " + collected.error().text + "\n");
  }
  finish(result.exitCode, result.error);
}

}  // namespace ostrel
