// The inventory job through execute, with the probes run by the stand-ins on Linux (and finding
// no PowerShell under Wine), against a recording reporter.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "jobs/admission.h"
#include "jobs/testing/recording_reporter.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "tests/support/standins.h"
#include "tests/support/temp_dir.h"

namespace ostrel {
namespace {

using test::SentEvent;

class InventoryJobFlow : public testing::Test {
 protected:
  static Job inventoryJob(std::string profile) {
    Job j;
    j.ID = "inv";
    j.Kind = "builtin_inventory";
    j.ProfileID = std::move(profile);
    j.RiskLevel = 2;       // inventory jobs need no elevation
    j.TimeoutSeconds = 1;  // and have no deadline
    j.Script = "not run";
    return j;
  }

  std::optional<standins::WithStandins> standins =
      standins::isWindowsBuild() ? std::nullopt : std::make_optional<standins::WithStandins>();
  test::RecordingReporter reporter;
  JobContext agent{.sessionId = "sess-1",
                   .reporter = reporter,
                   .clock = systemClock(),
                   .mode = "portable-ostrel"};
};

TEST_F(InventoryJobFlow, PostsTheDocumentUploadsItAndSummarises) {
  execute(agent, inventoryJob(""));
  std::vector<SentEvent> events = reporter.events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].type, "inventory");
  ASSERT_TRUE(events[0].inventory.is_object());
  EXPECT_EQ(events[0].inventory.value("profile", ""), "collect_inventory");
  EXPECT_EQ(events[1].type, "artifact");
  EXPECT_EQ(events[1].name, "inventory-collect_inventory.json");
  EXPECT_EQ(events[1].mediaType, "application/json");
  EXPECT_EQ(events[1].content, writeIndented(events[0].inventory));
  EXPECT_EQ(events[2].stream, "stdout");
  EXPECT_EQ(events[2].chunk, "Read-only profile collect_inventory completed. Inventory keys: " +
                                 std::to_string(events[0].inventory.size()) + ".\n");
  EXPECT_EQ(events[3].type, "completed");
  EXPECT_EQ(events[3].exitCode, 0);
  EXPECT_EQ(events[3].error, "");
}

TEST_F(InventoryJobFlow, AStopEndsTheProbeUnderWayAndTheJob) {
  if (standins::isWindowsBuild()) GTEST_SKIP() << "needs the PowerShell stand-in";
  using namespace std::chrono_literals;
  test::TempDir dir;
  const std::string log = dir.file("probes.log");
  standins::ScopedEnv hang("OSTREL_STANDIN_PS_MODE", "hang");
  standins::ScopedEnv which("OSTREL_STANDIN_PS_MATCH", "Win32_OperatingSystem");  // the first
  standins::ScopedEnv logged("OSTREL_STANDIN_PS_LOG", log);
  std::stop_source stop;
  agent.stop = stop.get_token();
  auto done = std::async(std::launch::async, [&] { execute(agent, inventoryJob("")); });
  // The first probe would hang for an hour; it has started once it is in the log.
  auto started = [&] {
    auto text = platform::readFile(log);
    return text && text->find("Win32_OperatingSystem") != std::string::npos;
  };
  for (int i = 0; i < 6000 && !started(); ++i) std::this_thread::sleep_for(10ms);
  stop.request_stop();
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  std::vector<SentEvent> events = reporter.events();
  ASSERT_EQ(events.size(), 1u) << "no document of probes that never ran";
  EXPECT_EQ(events[0].type, "completed");
  EXPECT_EQ(events[0].exitCode, -1);
  EXPECT_EQ(events[0].error, "the agent was stopped");
}

TEST_F(InventoryJobFlow, FailedUploadIsReportedBeforeTheSummary) {
  reporter.setRefusal([](const SentEvent& e) -> std::optional<std::string> {
    if (e.type == "artifact") return "artifact HTTP 413: too large";
    return std::nullopt;
  });
  execute(agent, inventoryJob("some_unlisted_profile"));
  std::vector<SentEvent> events = reporter.events();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[1].name, "inventory-some_unlisted_profile.json");
  EXPECT_EQ(events[2].stream, "stderr");
  EXPECT_EQ(events[2].chunk, "Artifact upload failed: artifact HTTP 413: too large\n");
  EXPECT_EQ(events[3].stream, "stdout");
  EXPECT_EQ(events[3].chunk.rfind("Read-only profile some_unlisted_profile completed.", 0), 0u);
  EXPECT_EQ(events[4].exitCode, 0);
  EXPECT_EQ(events[4].error, "");
}

TEST_F(InventoryJobFlow, RefusedInventoryEventEndsTheJob) {
  reporter.setRefusal([](const SentEvent& e) -> std::optional<std::string> {
    if (e.type == "inventory") return "event HTTP 500: down";
    return std::nullopt;
  });
  execute(agent, inventoryJob("windows_boot_readonly"));
  std::vector<SentEvent> events = reporter.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].type, "completed");
  EXPECT_EQ(events[1].exitCode, -1);
  EXPECT_EQ(events[1].error, "event HTTP 500: down");
}

}  // namespace
}  // namespace ostrel
