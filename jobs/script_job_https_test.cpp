// Whole script jobs over real HTTPS: the exact bytes of the events, artifact documents and the
// completion report that the server receives, and their order.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/paths.h"
#include "jobs/admission.h"
#include "jobs/artifacts.h"
#include "platform/console.h"
#include "protocol/events.h"
#include "protocol/protocol_test_fixture.h"
#include "protocol/session_reporter.h"
#include "tests/support/manual_clock.h"
#include "tests/support/standins.h"
#include "tests/support/temp_dir.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using test::RecordedRequest;
using test::Reply;

// Finds `text` anywhere in the raw body, so a handler can single out a request by one of its lines
// without parsing the JSON.
bool holds(const RecordedRequest& r, std::string_view text) {
  return r.body.find(text) != std::string::npos;
}

// Each test gets a recording HTTPS server, a SessionReporter over its session and a JobContext on
// the system clock whose work directory is a fresh temporary directory. Events are answered 200
// unless a test sets another handler for the path.
class ScriptJobHttps : public test::ProtocolTest {
 protected:
  void SetUp() override {
    ProtocolTest::SetUp();
    // When the base fixture skips the test, nothing is built and the test body does not run.
    if (IsSkipped()) return;
    reporter = std::make_unique<SessionReporter>(*session);
    // `jobs` is declared after `reporter`, so it is destroyed first and never outlives the
    // reporter it refers to.
    jobs.reset(new JobContext{.sessionId = session->enrollment.SessionID,
                              .reporter = *reporter,
                              .clock = systemClock(),
                              .workDir = work.path()});
    server->on("POST", "/api/v1/agent/events",
               [](const RecordedRequest&) { return Reply::text(200, ""); });
  }

  // Bodies of the requests to `path`, in arrival order.
  std::vector<std::string> bodies(std::string_view path) const {
    // Only requests whose path matches exactly are kept, in the order the server recorded them.
    std::vector<std::string> out;
    for (const auto& r : server->requests()) {
      if (r.path == path) out.push_back(r.body);
    }
    return out;
  }

  standins::WithStandins standins;
  TempDir work;
  std::unique_ptr<SessionReporter> reporter;
  std::unique_ptr<JobContext> jobs;
};

TEST_F(ScriptJobHttps, EventsArtifactsAndCompletionAsSent) {
  server->on("POST", "/api/v1/agent/artifact",
             [](const RecordedRequest&) { return Reply::text(201, ""); });
  Job job;
  job.ID = "job-7";
  job.Script =
      "printf 'a<b\\377\\r\\n'\n"
      "mkdir -p artifacts/sub\n"
      "printf '{}' > artifacts/sub/R.JSON\n"
      "head -c 10485760 /dev/zero > artifacts/exact.bin\n"
      "exit 2\n";
  job.PayloadSHA256.clear();
  execute(*jobs, job);

  auto requests = server->requests();
  // One output event, two artifact documents and the completion: mkdir, head and the redirected
  // printf write nothing to the job's output.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].body,
            R"({"chunk":"a\u003cb\ufffd\n","job_id":"job-7","session_id":"sess-1",)"
            R"("stream":"stdout","type":"output"})");
  EXPECT_EQ(requests[1].path, "/api/v1/agent/artifact");
  // The expected size is the base64 length of kMaxArtifactBytes plus the same document with empty
  // content, so any truncation or re-encoding of exact.bin changes it.
  EXPECT_EQ(requests[1].body.size(),
            base64Length(kMaxArtifactBytes) +
                std::string(R"({"content_base64":"","content_type":"application/octet-stream",)"
                            R"("job_id":"job-7","name":"exact.bin","session_id":"sess-1"})")
                    .size())
      << "the 10 MiB file goes up whole";
  EXPECT_EQ(requests[2].body,
            R"({"content_base64":"e30=","content_type":"application/json","job_id":"job-7",)"
            R"("name":"sub/R.JSON","session_id":"sess-1"})");
  EXPECT_EQ(requests[3].body,
            R"({"error":"exit status 2","exit_code":2,"job_id":"job-7","session_id":"sess-1",)"
            R"("type":"completed"})");
  // Every request, events and artifacts alike, carries the session's bearer token and the JSON
  // content type.
  for (const auto& r : requests) {
    EXPECT_EQ(r.header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
}

// A refused artifact upload does not change the job's end: it becomes a stderr notice, sent before
// a completion with code 0 and an empty error.
TEST_F(ScriptJobHttps, RefusedUploadBecomesAWarningBeforeTheCompletion) {
  server->on("POST", "/api/v1/agent/artifact",
             [](const RecordedRequest&) { return Reply::text(413, "too large"); });
  Job job;
  job.ID = "job-8";
  job.Script = "mkdir artifacts\necho x > artifacts/a.txt\n";
  execute(*jobs, job);

  std::vector<std::string> events = bodies("/api/v1/agent/events");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0],
            R"({"chunk":"Artifact collection warning: artifact HTTP 413: too large\n",)"
            R"("job_id":"job-8","session_id":"sess-1","stream":"stderr","type":"output"})");
  EXPECT_EQ(events[1], R"({"error":"","exit_code":0,"job_id":"job-8","session_id":"sess-1",)"
                       R"("type":"completed"})");
}

TEST_F(ScriptJobHttps, AnOutageLosesNothingAndA4xxIsNotRepeated) {
  Reply unavailable = Reply::text(503, "down");
  Reply dropped;
  dropped.fault = Reply::Fault::Drop;
  // The same scenario is run once with an HTTP 503 answer and once with a connection dropped
  // without an answer.
  for (const Reply& fault : {unavailable, dropped}) {
    SetUp();  // a fresh server and job context for each kind of outage
    DeliveryLimits limits;
    // A short retry schedule, so that the retries outlast the half-second outage while the test
    // runs.
    limits.retry = RetrySchedule{10ms, 100ms, 1000ms};
    SessionReporter quick(*session, systemClock(), limits);
    JobContext ctx{.sessionId = session->enrollment.SessionID,
                   .reporter = quick,
                   .clock = systemClock(),
                   .workDir = work.path()};

    // From the fifth line on, the server fails every event for half a second; it refuses one
    // line for good; the artifact and the completion fail at their first tries.
    std::mutex mu;
    std::optional<std::chrono::steady_clock::time_point> outageStart;
    std::vector<std::string> accepted;
    int artifactTries = 0;
    bool completionFailed = false;
    server->on("POST", "/api/v1/agent/events", [&](const RecordedRequest& r) {
      std::lock_guard lock(mu);
      auto now = std::chrono::steady_clock::now();
      if (holds(r, "line 03")) return Reply::text(422, "unwanted line");
      if (!outageStart && holds(r, "line 05")) outageStart = now;
      if (outageStart && now < *outageStart + 500ms) return fault;
      // std::exchange returns false only on the first completion, so that try gets `fault` and
      // every later one is accepted.
      if (holds(r, R"("type":"completed")") && !std::exchange(completionFailed, true)) {
        return fault;
      }
      accepted.push_back(r.body);
      return Reply::text(200, "");
    });
    server->on("POST", "/api/v1/agent/artifact", [&](const RecordedRequest& r) {
      std::lock_guard lock(mu);
      // First try 503, second dropped, third accepted: both kinds of failure are retried.
      if (++artifactTries <= 2) return artifactTries == 1 ? unavailable : dropped;
      accepted.push_back(r.body);
      return Reply::text(201, "");
    });
    Job job;
    job.ID = "job-9";
    job.Script =
        "for i in $(seq -w 1 20); do echo \"line $i\"; sleep 0.05; done\n"
        "mkdir artifacts\nprintf {} > artifacts/a.json\nexit 4\n";
    execute(ctx, job);

    const std::string name = fault.fault == Reply::Fault::Drop ? "dropped" : "503";
    std::vector<std::string> expected;
    for (int i = 1; i <= 20; ++i) {
      if (i == 3) continue;
      char line[16];
      std::snprintf(line, sizeof line, "line %02d\n", i);
      expected.push_back(outputEventText("sess-1", "job-9", "stdout", line));
    }
    expected.push_back(
        R"({"content_base64":"e30=","content_type":"application/json","job_id":"job-9",)"
        R"("name":"a.json","session_id":"sess-1"})");
    expected.push_back(R"({"error":"exit status 4","exit_code":4,"job_id":"job-9",)"
                       R"("session_id":"sess-1","type":"completed"})");
    std::lock_guard lock(mu);
    // Accepted bodies in exactly this order: no line lost or repeated through the outage, then the
    // artifact, then the completion.
    EXPECT_EQ(accepted, expected) << name;
    int refusedTries = 0;
    for (const auto& r : server->requests()) refusedTries += holds(r, "line 03");
    EXPECT_EQ(refusedTries, 1) << name << ": a 4xx is never sent again";
    EXPECT_TRUE(outageStart) << name;
  }
}

// The reporter waits on a manual clock; the loop advances it a minute whenever a wait is pending,
// until the completion is given up and printed once.
TEST_F(ScriptJobHttps, ACompletionNeverTakenIsPrintedOnceTheDeliveryBoundHasPassed) {
  server->on("POST", "/api/v1/agent/events",
             [](const RecordedRequest&) { return Reply::text(503, "down"); });
  test::ManualClock clock;
  SessionReporter reporter(*session, clock);
  // Earlier console output is written out before capture begins, so only this test's line is
  // captured.
  platform::flushConsole();  // the console writes on a task of its own
  testing::internal::CaptureStdout();
  auto done =
      std::async(std::launch::async, [&] { reporter.completion("job-1", 0, std::nullopt); });
  // Minutes pass, one at a time, while the reporter waits for its next try; a request in flight
  // takes no time on this clock, however slowly it runs.
  while (done.wait_for(5ms) != std::future_status::ready) {
    // Manual time is bounded at 30 minutes, so a delivery that never ends fails the test instead
    // of hanging it.
    ASSERT_LT(clock.now().time_since_epoch(), 30min) << "delivery did not end";
    if (clock.hasWaiter()) clock.advance(1min);
  }
  platform::flushConsole();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Could not report job completion: event HTTP 503: down\n");
  EXPECT_GE(clock.now().time_since_epoch(), kDeliveryBound);
  EXPECT_GE(server->requests().size(), 2u) << "tried again before the bound";
}

// The delivery bound is one bound: once it has passed while the first of 20 artifacts was being
// tried, no further artifact is tried at all and the completion goes at once.
TEST_F(ScriptJobHttps, PastTheDeliveryBoundNoFurtherArtifactIsTried) {
  // Only the reporter runs on the manual clock; the job's own deadline stays on system time, so
  // advancing minutes affects delivery alone.
  server->on("POST", "/api/v1/agent/artifact",
             [](const RecordedRequest&) { return Reply::text(503, "down"); });
  test::ManualClock clock;
  SessionReporter slowReporter(*session, clock);
  JobContext ctx{.sessionId = session->enrollment.SessionID,
                 .reporter = slowReporter,
                 .clock = systemClock(),
                 .workDir = work.path()};
  Job job;
  job.ID = "job-20";
  job.Script = "mkdir artifacts\nfor i in $(seq 1 20); do echo $i > artifacts/a$i; done\n";
  auto done = std::async(std::launch::async, [&] { execute(ctx, job); });
  while (done.wait_for(5ms) != std::future_status::ready) {
    ASSERT_LT(clock.now().time_since_epoch(), 30min) << "delivery did not end";
    if (clock.hasWaiter()) clock.advance(1min);
  }
  // Ending within two minutes past the bound shows the remaining artifacts were not each given
  // their own retries.
  EXPECT_LT(clock.now().time_since_epoch(), kDeliveryBound + 2min);
  std::vector<std::string> artifactTries = bodies("/api/v1/agent/artifact");
  ASSERT_GE(artifactTries.size(), 2u) << "the first artifact is tried again within the bound";
  // Whichever artifact went first, every recorded try must carry its name.
  const std::string first = nlohmann::json::parse(artifactTries.front())["name"];
  for (const auto& body : artifactTries) {
    EXPECT_EQ(nlohmann::json::parse(body)["name"], first) << "a further artifact was tried";
  }
  std::vector<std::string> events = bodies("/api/v1/agent/events");
  ASSERT_FALSE(events.empty());
  // The last event is the completion with exit code 0: the failed artifacts leave the script's end
  // unchanged.
  EXPECT_TRUE(events.back().find(R"("type":"completed")") != std::string::npos) << events.back();
  EXPECT_TRUE(events.back().find(R"("exit_code":0)") != std::string::npos) << events.back();
}

// Requesting a stop on the session's cutoff token ends a completion that keeps failing without
// waiting for the delivery bound.
TEST_F(ScriptJobHttps, TheStopsCutoffEndsDeliveryAtOnce) {
  server->on("POST", "/api/v1/agent/events",
             [](const RecordedRequest&) { return Reply::text(503, "down"); });
  std::stop_source cutoff;
  session->cutoff = cutoff.get_token();
  SessionReporter reporter(*session);
  (void)reporter.outputLine("job-1", "stdout", "queued\n");
  platform::flushConsole();  // the console writes on a task of its own
  testing::internal::CaptureStdout();
  auto done =
      std::async(std::launch::async, [&] { reporter.completion("job-1", -1, std::nullopt); });
  // Two requests on the events path show the retries are under way before the cutoff is requested.
  ASSERT_TRUE(server->waitForRequests(2, 60s)) << "the queued line is tried again";
  cutoff.request_stop();
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  platform::flushConsole();
  // After the cutoff, the failure of the completion is printed; only the start is checked, since
  // the error text that follows it is not fixed.
  EXPECT_TRUE(
      testing::internal::GetCapturedStdout().starts_with("Could not report job completion: "));
}

}  // namespace
}  // namespace ostrel
