#include "protocol/enroll.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/host.h"
#include "probes/host_facts.h"
#include "protocol/protocol_test_fixture.h"
#include "tests/support/standins.h"
#include "tests/support/temp_dir.h"

namespace ostrel {
namespace {

using test::RecordedRequest;
using test::Reply;

// A work directory whose agent-id.txt fixes the identifier, and a PATH without any program, so
// the inventory's probes take their quick "not found" path.
class EnrollTest : public test::ProtocolTest {
 protected:
  void SetUp() override {
    test::ProtocolTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(platform::writeFile(work.file("agent-id.txt"), "  agent-fixed-1\r\n"));
    agent->cfg.WorkDir = work.path();
    agent->cfg.EnrollmentToken = "tok<&>";
    agent->cfg.Mode = "";
    agent->enrollment = {};
  }

  void answerEnroll(Reply reply, std::string path = "/api/v1/agent/enroll") {
    server->on("POST", path, [=](const RecordedRequest&) { return reply; });
  }

  TempDir work;
  TempDir emptyBin;
  standins::ScopedPath noPrograms{emptyBin.path(), true};
};

TEST_F(EnrollTest, RequestCarriesElevenKeysInTheCanonicalForm) {
  answerEnroll(Reply::text(200, R"({"session_id":"s","session_token":"t"})"));
  ASSERT_TRUE(enroll(*agent));
  auto r = onlyRequest();
  EXPECT_EQ(r.path, "/api/v1/agent/enroll");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("User-Agent"), "Nuvik-OstrelAgent/0.3.0");
  EXPECT_EQ(r.headerCount("Authorization"), 0u);

  Json doc;
  ASSERT_TRUE(parseJson(r.body, doc)) << r.body;
  EXPECT_EQ(writeCanonical(doc), r.body);  // compact, keys sorted at every level
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc.size(), 11u);
  auto host = platform::hostName();
  std::string hostJson;
  appendJsonString(hostJson, host ? *host : "");
  const std::string head =
      R"({"agent_id":"agent-fixed-1","agent_version":"0.3.0","architecture":"386",)"
      R"("capabilities":["https-long-poll","heartbeat","script-sha256","builtin-inventory",)"
      R"("artifact-upload","structured-powershell-json","elevation-status",)"
      R"("job-artifact-directory"],"enrollment_token":"tok\u003c\u0026\u003e","hostname":)" +
      hostJson + R"(,"inventory":{)";
  EXPECT_TRUE(r.body.starts_with(head)) << r.body.substr(0, head.size() + 40);
  const std::string tail = R"(,"mode":"","os_name":")" + windowsEnvironment() +
                           R"(","protocol_version":3})";
  EXPECT_TRUE(r.body.ends_with(tail)) << r.body.substr(r.body.size() - tail.size() - 40);
  EXPECT_TRUE(doc["local_ips"].is_array());
  EXPECT_TRUE(doc["inventory"].is_object());
  // The file gave the identifier, so it is left as it was.
  EXPECT_EQ(platform::readFile(work.file("agent-id.txt")).value_or(""), "  agent-fixed-1\r\n");
}

TEST_F(EnrollTest, AnswersMakeTheSessionOrTheError) {
  struct Case {
    std::string name;
    Reply reply;
    std::string error;  // "" for success; "*" for the JSON reader's own text
  };
  Reply truncated = Reply::text(200, R"({"session_id":"s","session_token":"t"})");
  truncated.fault = Reply::Fault::Truncate;
  truncated.sendBytes = 20;
  const Case cases[] = {
      {"minimal", Reply::text(200, R"({"session_id":"s","session_token":"t"})"), ""},
      {"201 with capitals", Reply::text(201, R"({"SESSION_ID":"s","Session_Token":"t","x":[1]})"), ""},
      {"no token", Reply::text(200, R"({"session_id":"s"})"),
       "server returned incomplete enrollment response"},
      {"empty token", Reply::text(200, R"({"session_id":"s","session_token":""})"),
       "server returned incomplete enrollment response"},
      {"null id", Reply::text(200, R"({"session_id":null,"session_token":"t"})"),
       "server returned incomplete enrollment response"},
      {"empty body", Reply::text(200, ""), "*"},
      {"number id", Reply::text(200, R"({"session_id":1,"session_token":"t"})"), "*"},
      {"number expiry", Reply::text(200, R"({"session_id":"s","session_token":"t","expires_at":5})"), "*"},
      {"cut body", truncated, "*"},
      {"refused", Reply::text(401, "bad token"), "enrollment failed: HTTP 401: bad token"},
      {"refused, empty body", Reply::text(500, ""), "enrollment failed: HTTP 500: "},
  };
  for (const auto& c : cases) {
    answerEnroll(c.reply);
    auto enrolled = enroll(*agent);
    if (c.error.empty()) {
      ASSERT_TRUE(enrolled) << c.name << ": " << enrolled.error().text;
      EXPECT_EQ(agent->enrollment.SessionID, "s") << c.name;
      EXPECT_EQ(agent->enrollment.SessionToken, "t") << c.name;
    } else if (c.error == "*") {
      ASSERT_FALSE(enrolled) << c.name;
      EXPECT_FALSE(enrolled.error().text.empty()) << c.name;
      EXPECT_FALSE(enrolled.error().text.starts_with("enrollment failed")) << c.name;
      EXPECT_NE(enrolled.error().text, "server returned incomplete enrollment response") << c.name;
    } else {
      ASSERT_FALSE(enrolled) << c.name;
      EXPECT_EQ(enrolled.error().text, c.error) << c.name;
    }
  }
}

TEST_F(EnrollTest, ArtifactUrlDefaultsUnderTheServerUrlPathIncluded) {
  agent->cfg.ServerURL = server->url("/base");
  answerEnroll(Reply::text(200, R"({"session_id":"s","session_token":"t"})"),
               "/base/api/v1/agent/enroll");
  ASSERT_TRUE(enroll(*agent));
  EXPECT_EQ(agent->enrollment.ArtifactURL, server->url("/base/api/v1/agent/artifact"));
  EXPECT_EQ(agent->enrollment.ExpiresAt, "");

  answerEnroll(Reply::text(200, R"({"session_id":"s","session_token":"t","poll_url":"p",)"
                                R"("event_url":"e","artifact_url":"https://other.example/a",)"
                                R"("expires_at":"tomorrow"})"),
               "/base/api/v1/agent/enroll");
  ASSERT_TRUE(enroll(*agent));
  EXPECT_EQ(agent->enrollment.PollURL, "p");
  EXPECT_EQ(agent->enrollment.EventURL, "e");
  EXPECT_EQ(agent->enrollment.ArtifactURL, "https://other.example/a");
  EXPECT_EQ(agent->enrollment.ExpiresAt, "tomorrow");
}

TEST_F(EnrollTest, UnreachableOrInvalidServerFails) {
  agent->cfg.ServerURL = "https://127.0.0.1:1";
  auto enrolled = enroll(*agent);
  ASSERT_FALSE(enrolled);
  EXPECT_TRUE(enrolled.error().text.starts_with("Post \"https://127.0.0.1:1/api/v1/agent/enroll\": "))
      << enrolled.error().text;
  agent->cfg.ServerURL = "not a url";
  EXPECT_FALSE(enroll(*agent));
}

}  // namespace
}  // namespace ostrel
