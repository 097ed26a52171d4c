#include "jobs/job_directory.h"

#include <utility>

#include "base/paths.h"

namespace ostrel {

namespace {

constexpr std::string_view kPowerShell = "powershell";
constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

Result<JobDirectory> JobDirectory::prepare(JobFiles& files, const platform::HeldDirectory& workDir,
                                           std::string_view jobId, bool removeWhenDone) {
  if (Result<void> removed = files.removeJobDirectory(workDir, jobId); !removed) {
    return fail(removed.error());
  }
  if (Result<void> made = files.createJobDirectory(workDir, jobId); !made) {
    return fail(made.error());
  }
  return JobDirectory(files, workDir, std::string(jobId), paths::join(workDir.path(), jobId),
                      removeWhenDone);
}

JobDirectory::JobDirectory(JobFiles& files, const platform::HeldDirectory& workDir,
                           std::string jobId, std::string path, bool removeWhenDone)
    : files_(&files),
      workDir_(&workDir),
      jobId_(std::move(jobId)),
      path_(std::move(path)),
      removeWhenDone_(removeWhenDone) {}

JobDirectory::JobDirectory(JobDirectory&& other) noexcept
    : files_(other.files_),
      workDir_(other.workDir_),
      jobId_(std::move(other.jobId_)),
      path_(std::move(other.path_)),
      removeWhenDone_(std::exchange(other.removeWhenDone_, false)) {}

JobDirectory::~JobDirectory() {
  // The job has completed; what cannot be removed now fails the next run of this id instead.
  if (removeWhenDone_) (void)files_->removeJobDirectory(*workDir_, jobId_);
}

std::string_view scriptFileName(std::string_view shell) {
  return shell == kPowerShell ? "execute.ps1" : "execute.cmd";
}

std::string scriptFileBytes(std::string_view shell, std::string_view script) {
  if (shell != kPowerShell || script.starts_with(kUtf8ByteOrderMark)) return std::string(script);
  std::string bytes;
  bytes.reserve(kUtf8ByteOrderMark.size() + script.size());
  bytes.append(kUtf8ByteOrderMark).append(script);
  return bytes;
}

Result<std::string> writeScriptFile(JobFiles& files, std::string_view jobDir,
                                    std::string_view shell, std::string_view script) {
  std::string path = paths::join(jobDir, scriptFileName(shell));
  if (Result<void> written = files.writeFile(path, scriptFileBytes(shell, script)); !written) {
    return fail(written.error());
  }
  return path;
}

}  // namespace ostrel
