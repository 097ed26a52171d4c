// The job directory of one run and the script file in it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "jobs/job_services.h"
#include "platform/fs.h"
#include "protocol/records.h"

namespace ostrel {

// <work dir>\<job id> for one run. Made afresh before the run through the held work directory;
// left in place after it for an operator to look at, except where asked to remove it then (in
// WinPE, whose scratch space is a small RAM drive and would otherwise keep old scripts).
// Move-only; lives on the job task.
class JobDirectory {
 public:
  // Removes what an earlier run of `jobId` left there and makes the directory again. When
  // anything of the old one cannot be removed (a leftover process holds a file, a file system is
  // mounted there) the run must not go on with old files: the removal's error is returned, as is
  // the creation's. `jobId` must be a valid job id. With `removeWhenDone` the directory is removed
  // when this object ends (after the job's completion report).
  [[nodiscard]] static Result<JobDirectory> prepare(JobFiles& files,
                                                    const platform::HeldDirectory& workDir,
                                                    std::string_view jobId, bool removeWhenDone);

  JobDirectory(JobDirectory&& other) noexcept;
  JobDirectory& operator=(JobDirectory&&) = delete;
  JobDirectory(const JobDirectory&) = delete;
  JobDirectory& operator=(const JobDirectory&) = delete;
  ~JobDirectory();

  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  JobDirectory(JobFiles& files, const platform::HeldDirectory& workDir, std::string jobId,
               std::string path, bool removeWhenDone);

  JobFiles* files_;
  const platform::HeldDirectory* workDir_;
  std::string jobId_;
  std::string path_;
  bool removeWhenDone_;
};

// The script file of a job: execute.ps1 for the shell "powershell" (exactly), else execute.cmd.
[[nodiscard]] std::string_view scriptFileName(std::string_view shell);

// The bytes of the script file: the script as delivered; for PowerShell behind a UTF-8 byte-order
// mark (unless it has one already), since Windows PowerShell 5.1 reads a file without one in the
// ANSI code page and would garble every character outside ASCII.
[[nodiscard]] std::string scriptFileBytes(std::string_view shell, std::string_view script);

// Writes the script file into the job directory `jobDir` through `files`; returns its path.
[[nodiscard]] Result<std::string> writeScriptFile(JobFiles& files, std::string_view jobDir,
                                                  std::string_view shell, std::string_view script);

}  // namespace ostrel
