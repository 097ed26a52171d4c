// Whole script jobs over real HTTPS: the exact bytes of the events, artifact documents and the
// completion report that the server receives, and their order.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/paths.h"
#include "jobs/admission.h"
#include "jobs/artifacts.h"
#include "protocol/protocol_test_fixture.h"
#include "tests/support/standins.h"
#include "tests/support/temp_dir.h"

namespace ostrel {
namespace {

using test::RecordedRequest;
using test::Reply;

class ScriptJobHttps : public test::ProtocolTest {
 protected:
  void SetUp() override {
    ProtocolTest::SetUp();
    if (IsSkipped()) return;
    reporter = std::make_unique<SessionReporter>(*session);
    jobs.reset(new JobContext{.sessionId = session->enrollment.SessionID,
                              .reporter = *reporter,
                              .clock = systemClock(),
                              .WorkDir = work.path()});
    server->on("POST", "/api/v1/agent/events",
               [](const RecordedRequest&) { return Reply::text(200, ""); });
  }

  // Bodies of the requests to `path`, in arrival order.
  std::vector<std::string> bodies(std::string_view path) const {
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
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].body,
            R"({"chunk":"a\u003cb\ufffd\n","job_id":"job-7","session_id":"sess-1",)"
            R"("stream":"stdout","type":"output"})");
  EXPECT_EQ(requests[1].path, "/api/v1/agent/artifact");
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
  for (const auto& r : requests) {
    EXPECT_EQ(r.header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
}

TEST_F(ScriptJobHttps, RefusedUploadBecomesAWarningBeforeTheCompletion) {
  server->on("POST", "/api/v1/agent/artifact",
             [](const RecordedRequest&) { return Reply::text(500, "disk full"); });
  Job job;
  job.ID = "job-8";
  job.Script = "mkdir artifacts\necho x > artifacts/a.txt\n";
  execute(*jobs, job);

  std::vector<std::string> events = bodies("/api/v1/agent/events");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0],
            R"({"chunk":"Artifact collection warning: artifact HTTP 500: disk full\n",)"
            R"("job_id":"job-8","session_id":"sess-1","stream":"stderr","type":"output"})");
  EXPECT_EQ(events[1], R"({"error":"","exit_code":0,"job_id":"job-8","session_id":"sess-1",)"
                       R"("type":"completed"})");
}

}  // namespace
}  // namespace ostrel
