// A whole job's reports over real HTTPS while the server fails (503 answers and connections
// closed without an answer), with a real interpreter: the stand-ins on Linux, cmd.exe and WinHTTP
// under Wine. The server is the routed test server (tests/support/test_routes.h).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/text.h"
#include "jobs/admission.h"
#include "platform/crypto.h"
#include "platform/http.h"
#include "protocol/events.h"
#include "protocol/session_reporter.h"
#include "tests/support/routed_server.h"
#include "tests/support/standins.h"
#include "tests/support/temp_dir.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

// What the server took under `name`, and how many requests it refused.
struct Taken {
  std::vector<std::string> bodies;
  int refused = 0;
};

Taken taken(platform::HttpClient& client, const std::string& name) {
  platform::HttpRequest request;
  request.method = "GET";
  request.url = test::routedServerUrl() + "/taken/" + name;
  auto response = client.send(request, std::chrono::steady_clock::now() + 30s, 1 << 20);
  EXPECT_TRUE(response && response->status == 200) << name;
  if (!response) return {};
  auto doc = nlohmann::json::parse(response->body, nullptr, false);
  if (!doc.is_object()) return {};
  return {doc["bodies"].get<std::vector<std::string>>(), doc["refused"].get<int>()};
}

TEST(DeliveryFlow, EveryLineArtifactAndTheCompletionArriveInOrderAcrossAnOutage) {
  const std::string& base = test::routedServerUrl();
  ASSERT_FALSE(base.empty())
      << "no test server: on Windows, run under the lane (OSTREL_TESTSERVER_DIR)";
  standins::WithStandins standins;
  TempDir work;
  // Names of this run's own, so that a test server that runs for a whole lane starts afresh.
  std::uint8_t bytes[6] = {};
  ASSERT_TRUE(platform::randomBytes(bytes, sizeof bytes));
  const std::string run =
      text::hexLower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  platform::HttpClient client;
  Session session{client, base, {}};
  session.enrollment.SessionID = "sess-1";
  session.enrollment.SessionToken = "tok-1";
  // The events' third to tenth tries fail; so do the artifact's first two.
  session.enrollment.EventURL = base + "/outage/3/8/events-" + run;
  session.enrollment.ArtifactURL = base + "/outage/1/2/artifacts-" + run;
  DeliveryLimits limits;
  limits.retry = RetrySchedule{20ms, 200ms, 1000ms};
  SessionReporter reporter(session, systemClock(), limits);
  JobContext ctx{.sessionId = session.enrollment.SessionID,
                 .reporter = reporter,
                 .clock = systemClock(),
                 .workDir = work.path()};

  Job job;
  job.ID = "job-1";
  job.TimeoutSeconds = 120;
  if (standins::isWindowsBuild()) {
    job.Script =
        "@echo off\r\n"
        "for /L %%i in (1,1,12) do echo line %%i\r\n"
        "echo refuse me\r\n"
        "echo last line\r\n"
        "mkdir artifacts\r\n"
        "echo done> artifacts\\result.txt\r\n"
        "exit /b 3\r\n";
  } else {
    job.Script =
        "for i in $(seq 1 12); do echo \"line $i\"; done\n"
        "echo 'refuse me'\necho 'last line'\n"
        "mkdir artifacts\necho done > artifacts/result.txt\nexit 3\n";
  }
  execute(ctx, job);

  std::vector<std::string> expected;
  for (int i = 1; i <= 12; ++i) {
    expected.push_back(
        outputEventText("sess-1", "job-1", "stdout", "line " + std::to_string(i) + "\n"));
  }
  expected.push_back(outputEventText("sess-1", "job-1", "stdout", "last line\n"));
  expected.push_back(R"({"error":"exit status 3","exit_code":3,"job_id":"job-1",)"
                     R"("session_id":"sess-1","type":"completed"})");
  Taken events = taken(client, "events-" + run);
  EXPECT_EQ(events.bodies, expected);
  EXPECT_EQ(events.refused, 1) << "a 4xx is never sent again";
  Taken artifacts = taken(client, "artifacts-" + run);
  ASSERT_EQ(artifacts.bodies.size(), 1u);
  EXPECT_NE(artifacts.bodies[0].find(R"("name":"result.txt")"), std::string::npos);
}

}  // namespace
}  // namespace ostrel
