// The script job against stand-ins for the host, the job's files and the launcher: what an
// elevated host, a failing file operation or a refused start does to a job, with no process run.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "jobs/admission.h"
#include "jobs/exit_codes.h"
#include "jobs/script_job.h"
#include "jobs/testing/recording_reporter.h"
#include "tests/support/temp_dir.h"

namespace ostrel {
namespace {

class FixedHost final : public HostFacts {
 public:
  bool elevated = false;
  bool isElevated(std::stop_token) override { return elevated; }
  std::string environmentKind() override { return "windows"; }
};

// The real file system, except for the operations a test makes fail.
class FaultyFiles final : public JobFiles {
 public:
  std::optional<std::string> removeFails, createFails, writeFails;
  Result<void> removeJobDirectory(const platform::HeldDirectory& workDir,
                                  std::string_view name) override {
    if (removeFails) return fail(*removeFails);
    return systemJobFiles().removeJobDirectory(workDir, name);
  }
  Result<void> createJobDirectory(const platform::HeldDirectory& workDir,
                                  std::string_view name) override {
    if (createFails) return fail(*createFails);
    return systemJobFiles().createJobDirectory(workDir, name);
  }
  Result<void> writeFile(std::string_view path, std::string_view bytes) override {
    if (writeFails) return fail(*writeFails);
    return systemJobFiles().writeFile(path, bytes);
  }
  Result<void> placeAttachedFile(std::string_view jobDir, std::string_view path,
                                 std::string_view contentBase64) override {
    return systemJobFiles().placeAttachedFile(jobDir, path, contentBase64);
  }
};

// Refuses every start and remembers what it was asked to run.
class RefusingLauncher final : public platform::Launcher {
 public:
  std::vector<platform::SpawnOptions> asked;
  Result<std::unique_ptr<platform::Child>> spawn(const platform::SpawnOptions& options) override {
    asked.push_back(options);
    return fail("exec: refused by the test");
  }
};

TEST(ScriptJobSeams, HostFilesAndLauncherDecideHowTheJobEnds) {
  struct Case {
    std::string name;
    int risk;
    bool elevated;
    std::optional<std::string> removeFails, createFails, writeFails;
    bool launched;
    std::int32_t exitCode;
    std::string error;
  };
  const std::string notElevated(kNotElevatedText);
  const std::vector<Case> cases = {
      {"risk 0 runs on any host",
       0,
       false,
       {},
       {},
       {},
       true,
       kExitLocalFailure,
       "exec: refused by the test"},
      {"risk 1 on an elevated host runs",
       1,
       true,
       {},
       {},
       {},
       true,
       kExitLocalFailure,
       "exec: refused by the test"},
      {"risk 1 without elevation is refused",
       1,
       false,
       {},
       {},
       {},
       false,
       kExitRefused,
       notElevated},
      {"a removal that fails fails the job: old files are never reused",
       0,
       false,
       "remove: busy",
       {},
       {},
       false,
       kExitLocalFailure,
       "remove: busy"},
      {"a directory that cannot be made fails the job",
       0,
       false,
       {},
       "mkdir: read-only",
       {},
       false,
       kExitLocalFailure,
       "mkdir: read-only"},
      {"a script that cannot be written fails the job",
       0,
       false,
       {},
       {},
       "write: disk full",
       false,
       kExitLocalFailure,
       "write: disk full"},
  };
  for (const Case& c : cases) {
    test::TempDir work;
    test::RecordingReporter reporter;
    FixedHost host;
    host.elevated = c.elevated;
    FaultyFiles files;
    files.removeFails = c.removeFails;
    files.createFails = c.createFails;
    files.writeFails = c.writeFails;
    RefusingLauncher launcher;
    JobContext ctx{.sessionId = "sess-1",
                   .reporter = reporter,
                   .clock = systemClock(),
                   .workDir = work.path(),
                   .launcher = launcher,
                   .files = files,
                   .host = host};
    Job job;
    job.ID = "job-1";
    job.Shell = "cmd";
    job.RiskLevel = c.risk;
    job.Script = "echo hi";
    execute(ctx, job);

    EXPECT_EQ(launcher.asked.size(), c.launched ? 1u : 0u) << c.name;
    std::vector<test::SentEvent> events = reporter.events();
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0].type, "completed") << c.name;
    EXPECT_EQ(events[0].exitCode, c.exitCode) << c.name;
    EXPECT_EQ(events[0].error, c.error) << c.name;
  }
}

}  // namespace
}  // namespace ostrel
