/*
 * Tests event documents and their delivery. It checks the exact canonical text of each event kind,
 * and that the output text built without a DOM equals the canonical writer's for awkward chunks.
 * It also covers the URL and headers of a post, how status and body become the result, and the 1
 * MiB cut of a long error body. The last tests cover client errors when no answer arrives and
 * completion sent through a session reporter, printing only on failure.
 */
#include "protocol/events.h"

#include <gtest/gtest.h>

#include "platform/console.h"
#include "protocol/protocol_test_fixture.h"
#include "protocol/session_reporter.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using test::RecordedRequest;
using test::Reply;

class EventsTest : public test::ProtocolTest {
 protected:
  void answerEvents(int status, std::string body) {
    server->on("POST", "/api/v1/agent/events",
               [=](const RecordedRequest&) { return Reply::text(status, body); });
  }
};

TEST_F(EventsTest, DocumentsHaveTheirKeysSortedAndExactValues) {
  struct Case {
    Json document;
    std::string text;
  };
  // The cases cover a negative exit code, an empty address list written as [], the escaping of <,
  // > and &, and sorting of the inventory's own keys.
  const Case cases[] = {
      {completedEvent(*session, "job-1", 0, ""),
       R"({"error":"","exit_code":0,"job_id":"job-1","session_id":"sess-1","type":"completed"})"},
      {completedEvent(*session, "job-1", -4, "payload digest mismatch"),
       R"({"error":"payload digest mismatch","exit_code":-4,"job_id":"job-1","session_id":"sess-1","type":"completed"})"},
      {heartbeatEvent(*session, {}),
       R"({"local_ips":[],"session_id":"sess-1","type":"heartbeat"})"},
      {heartbeatEvent(*session, {"10.0.0.2", "192.168.1.5"}),
       R"({"local_ips":["10.0.0.2","192.168.1.5"],"session_id":"sess-1","type":"heartbeat"})"},
      {outputEvent(*session, "j", "stderr", "a\"b\\c\td<e>&\n"),
       R"({"chunk":"a\"b\\c\td\u003ce\u003e\u0026\n","job_id":"j","session_id":"sess-1","stream":"stderr","type":"output"})"},
      {inventoryEvent(*session, "j", Json{{"b", 1}, {"a", Json::array()}}),
       R"({"inventory":{"a":[],"b":1},"job_id":"j","session_id":"sess-1","type":"inventory"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(writeCanonical(c.document), c.text);
}

TEST_F(EventsTest, PostOutputSendsWhatTheCanonicalWriterWould) {
  answerEvents(204, "");
  // The chunks hold stray invalid bytes, characters that need escaping, an empty chunk and a valid
  // multibyte sequence; each must give the same text by both paths.
  const std::string chunks[] = {"plain line\n", std::string("bad \x81 and \xff bytes\n"),
                                "quote \" backslash \\ tab \t less < \n", "", "\xe2\x80\xa8 sep\n"};
  for (const auto& chunk : chunks) {
    ASSERT_TRUE(postEventText(
        *session, outputEventText(session->enrollment.SessionID, "job-7", "stdout", chunk)));
  }
  auto requests = server->requests();
  // One request is recorded per chunk, in order, so requests[i] is compared with chunks[i].
  ASSERT_EQ(requests.size(), std::size(chunks));
  for (std::size_t i = 0; i < std::size(chunks); ++i) {
    EXPECT_EQ(requests[i].body,
              writeCanonical(outputEvent(*session, "job-7", "stdout", chunks[i])));
  }
  // Each stray byte becomes one escaped U+FFFD.
  EXPECT_NE(requests[1].body.find(R"("chunk":"bad \ufffd and \ufffd bytes\n")"), std::string::npos)
      << requests[1].body;
}

TEST_F(EventsTest, EventsGoToTheEventUrlWithTheSessionHeaders) {
  answerEvents(200, "ignored");
  ASSERT_TRUE(postEvent(*session, heartbeatEvent(*session, {})));
  auto r = onlyRequest();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/v1/agent/events");
  EXPECT_EQ(r.header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("User-Agent"), "Nuvik-OstrelAgent/0.3.0");
  EXPECT_EQ(r.body, R"({"local_ips":[],"session_id":"sess-1","type":"heartbeat"})");
}

TEST_F(EventsTest, StatusDecidesAndErrorsCarryTheBody) {
  struct Case {
    int status;
    std::string body;
    std::string error;  // "" for success
  };
  // Every 2xx listed succeeds whatever its body, while 300 fails like any other non-2xx. The body
  // goes into the error as sent, trailing newline included, or empty.
  const Case cases[] = {
      {200, "ok", ""},
      {201, "", ""},
      {202, "queued", ""},
      {204, "", ""},
      {300, "choose", "event HTTP 300: choose"},
      {404, "no such session\n", "event HTTP 404: no such session\n"},
      {500, "boom", "event HTTP 500: boom"},
      {500, "", "event HTTP 500: "},
  };
  for (const auto& c : cases) {
    answerEvents(c.status, c.body);
    auto posted = postEvent(*session, heartbeatEvent(*session, {}));
    if (c.error.empty()) {
      EXPECT_TRUE(posted) << c.status << ": " << posted.error().text;
    } else {
      ASSERT_FALSE(posted) << c.status;
      EXPECT_EQ(posted.error().text, c.error);
    }
  }
}

TEST_F(EventsTest, LongErrorBodyIsCutAtOneMebibyte) {
  // Every 1000th byte gets a letter, so a cut at any other offset than 1048576 would give a
  // different text.
  std::string body(3 * 1048576, 'e');
  for (std::size_t i = 0; i < body.size(); i += 1000) body[i] = static_cast<char>('a' + i % 26);
  answerEvents(500, body);
  auto posted = postEvent(*session, heartbeatEvent(*session, {}));
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error().text, "event HTTP 500: " + body.substr(0, 1048576));
}

TEST_F(EventsTest, FailuresWithoutAnAnswerAreTheClientsErrors) {
  // The Drop fault closes the connection without an answer, so the error is the client's "Post
  // \"<url>\": " text, not an HTTP one.
  server->on("POST", "/api/v1/agent/events", [](const RecordedRequest&) {
    Reply r;
    r.fault = Reply::Fault::Drop;
    return r;
  });
  auto posted = postEvent(*session, heartbeatEvent(*session, {}));
  ASSERT_FALSE(posted);
  EXPECT_TRUE(posted.error().text.starts_with("Post \"" + session->enrollment.EventURL + "\": "))
      << posted.error().text;

  // An empty event URL fails as well.
  session->enrollment.EventURL = "";
  EXPECT_FALSE(postEvent(*session, heartbeatEvent(*session, {})));
}

// The completion as jobs send it: through the session reporter, here with a delivery bound that
// leaves a failed completion its one try.
TEST_F(EventsTest, CompleteReportsAndPrintsOnlyItsFailure) {
  DeliveryLimits limits;
  limits.deliveryBound = {};
  // The reporter is built over the fixture's session, so its completions go to the same server as
  // the other tests.
  SessionReporter reporter(*session, systemClock(), limits);
  auto complete = [&](std::string_view jobId, std::int32_t exitCode,
                      const std::optional<Error>& error) {
    reporter.completion(jobId, exitCode, error);
  };
  answerEvents(201, "");
  platform::flushConsole();  // the console writes on a task of its own
  testing::internal::CaptureStdout();
  complete("job-1", 3, Error{"exit status 3"});
  complete("job-2", 0, std::nullopt);
  platform::flushConsole();
  // Delivered completions print nothing.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(
      requests[0].body,
      R"({"error":"exit status 3","exit_code":3,"job_id":"job-1","session_id":"sess-1","type":"completed"})");
  EXPECT_EQ(
      requests[1].body,
      R"({"error":"","exit_code":0,"job_id":"job-2","session_id":"sess-1","type":"completed"})");

  // With the server now answering 503, the completion fails and the printed line is
  // completionFailureText of the event error.
  answerEvents(503, "down");
  platform::flushConsole();  // the console writes on a task of its own
  testing::internal::CaptureStdout();
  complete("job-3", -2, Error{"deadline exceeded"});
  platform::flushConsole();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Could not report job completion: event HTTP 503: down\n");
}

}  // namespace
}  // namespace ostrel
