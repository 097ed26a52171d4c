// Bad answers from the server never crash or wedge the built agent: the poll loop prints each
// failure and goes on, and a later job still runs.
#include "tests/e2e/e2e_fixture.h"

namespace ostrel::e2e {
namespace {

TEST_F(AgentE2e, BadPollAnswersArePrintedAndPollingGoesOn) {
  auto agent = startEnrolled();
  std::string huge =
      R"({"type":"execute_job","pad":")" + std::string(13 * 1024 * 1024, 'a') + "\"}";
  struct Case {
    std::string name;
    HttpReply fault;
    bool printsError;
  } cases[] = {
      {"503 with a body", {.status = 503, .body = "busy\r\nretry"}, true},
      {"malformed JSON", {.status = 200, .body = "{"}, true},
      {"a text for an integer",
       {.status = 200,
        .body = R"({"type":"execute_job","job":{"id":"bad-1","timeout_seconds":"5"}})"},
       true},
      {"an object for the file list",
       {.status = 200, .body = R"({"type":"execute_job","job":{"id":"bad-2","files":{}}})"},
       true},
      {"an integer out of range",
       {.status = 200,
        .body = R"({"type":"execute_job","job":{"id":"bad-3","risk_level":2147483648}})"},
       true},
      {"a body beyond the limit", {.status = 200, .body = huge}, true},
      {"a body cut short",
       {.status = 200,
        .body = R"({"type":"execute_job","job":{"id":"bad-4"}})",
        .fault = HttpReply::Fault::Truncate,
        .sendBytes = 20},
       true},
      {"another type", {.status = 200, .body = R"({"type":"noop"})"}, false},
      {"no job", {.status = 200, .body = R"({"type":"execute_job","job":null})"}, false},
      {"a raw non-HTTP answer", {.fault = HttpReply::Fault::Raw, .raw = "garbage\r\n\r\n"}, true},
  };
  std::size_t errors = 0;
  for (const auto& c : cases) {
    server->injectFault(Route::Poll, c.fault);
    if (c.printsError) ++errors;
  }
  ASSERT_TRUE(agent->waitForStdoutCount("Polling error: ", errors, 120s)) << agent->out();
  // The server's text as console text: its line break shown as "??".
  EXPECT_NE(agent->out().find("Polling error: poll failed: HTTP 503: busy??retry\n"),
            std::string::npos)
      << agent->out();

  // Still polling and running jobs; none of the undecodable jobs ran.
  std::string id = enqueue({.script = "echo alive\n"});
  auto events = finishedJob(id);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["exit_code"], 0);
  for (std::string bad : {"bad-1", "bad-2", "bad-3", "bad-4"}) {
    EXPECT_TRUE(server->jobEvents(bad).empty()) << bad;
  }
  EXPECT_FALSE(agent->waitExit(0ms)) << agent->err();
}

TEST_F(AgentE2e, EventAndArtifactFailuresDoNotStopTheAgent) {
  auto agent = startEnrolled();
  // Output events refused, the artifact upload dropped: the job still completes with the
  // script's status and a warning on standard error.
  server->injectFault(Route::Events, {.status = 404, .body = "gone"}, 2,
                      [](const devserver::HttpRequest& r) {
                        return r.body.find(R"("type":"output")") != std::string::npos;
                      });
  server->injectFault(Route::Artifact, {.status = 413, .body = "too large"});
  std::string id =
      enqueue({.script = "echo one\necho two\nmkdir artifacts\necho x > artifacts/a\n"});
  auto events = finishedJob(id);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2]["chunk"],
            "Artifact collection warning: artifact HTTP 413: too large\n");
  EXPECT_EQ(events.back()["exit_code"], 0);
  EXPECT_EQ(events.back()["error"], "");
  EXPECT_TRUE(server->artifacts().empty());
  // The server's word is final: nothing it refused is sent again.
  EXPECT_EQ(exchangesOf(Route::Artifact).size(), 1u);
  int outputTries = 0;
  for (const auto& e : exchangesOf(Route::Events)) {
    outputTries += e.request.body.find(R"("type":"output")") != std::string::npos;
  }
  EXPECT_EQ(outputTries, 3) << "two refused lines and the warning";
  EXPECT_FALSE(agent->waitExit(0ms));
}

}  // namespace
}  // namespace ostrel::e2e
