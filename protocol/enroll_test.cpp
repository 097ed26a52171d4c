/*
 * Tests enrollment against a recording server. It checks the exact request bytes for a fixed host
 * description, the outcome of many server answers, and the artifact URL default under a server URL
 * that has a path. It also checks failure for an unreachable or unparsable server. Every test
 * first registers an answer on the enroll path, then calls enroll on the shared session.
 */
#include "protocol/enroll.h"

#include <gtest/gtest.h>

#include "protocol/protocol_test_fixture.h"

namespace ostrel {
namespace {

using test::RecordedRequest;
using test::Reply;

// Enrollment with a fixed description of the host, so the request's bytes are known exactly.
class EnrollTest : public test::ProtocolTest {
 protected:
  // Clearing session->enrollment makes each test start unenrolled; the early return keeps a
  // skipped base setup from going on.
  void SetUp() override {
    test::ProtocolTest::SetUp();
    if (IsSkipped()) return;
    session->enrollment = {};
  }

  // The host name holds < and > so the expected body shows them escaped, and the inventory's keys
  // come out of order to show nested keys are sorted too.
  static HostDescription host() {
    HostDescription h;
    h.AgentID = "agent-fixed-1";
    h.HostName = "ws<1>";
    h.LocalIPs = {"10.0.0.2", "192.168.1.5"};
    h.Inventory = Json{{"profile", "collect_inventory"}, {"a", Json::array()}};
    h.OSName = "winpe";
    return h;
  }

  // An empty mode is still sent, as "mode":"".
  Result<void> enrollNow() { return enroll(*session, "tok<&>", "", host()); }

  // The path parameter lets the base-path test answer under "/base".
  void answerEnroll(Reply reply, std::string path = "/api/v1/agent/enroll") {
    server->on("POST", path, [=](const RecordedRequest&) { return reply; });
  }
};

// The body is the canonical text: keys sorted, capabilities in the announced order since arrays
// keep theirs, protocol_version a number, and the token escaped like any string.
TEST_F(EnrollTest, RequestCarriesElevenKeysInTheCanonicalForm) {
  answerEnroll(Reply::text(200, R"({"session_id":"s","session_token":"t"})"));
  ASSERT_TRUE(enrollNow());
  auto r = onlyRequest();
  EXPECT_EQ(r.path, "/api/v1/agent/enroll");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("User-Agent"), "Nuvik-OstrelAgent/0.3.0");
  // A count of zero shows no Authorization header is sent at all, since the token travels in the
  // body.
  EXPECT_EQ(r.headerCount("Authorization"), 0u);
  EXPECT_EQ(r.body,
            R"({"agent_id":"agent-fixed-1","agent_version":"0.3.0","architecture":"386",)"
            R"("capabilities":["https-long-poll","heartbeat","script-sha256","builtin-inventory",)"
            R"("artifact-upload","structured-powershell-json","elevation-status",)"
            R"("job-artifact-directory"],"enrollment_token":"tok\u003c\u0026\u003e",)"
            R"("hostname":"ws\u003c1\u003e","inventory":{"a":[],"profile":"collect_inventory"},)"
            R"("local_ips":["10.0.0.2","192.168.1.5"],"mode":"","os_name":"winpe",)"
            R"("protocol_version":3})");

  // Without addresses the list is still there, empty.
  HostDescription bare = host();
  // Even with the address list cleared, local_ips is an empty array rather than missing or null.
  bare.LocalIPs.clear();
  Json request = enrollmentRequest("t", "m", bare);
  EXPECT_TRUE(request["local_ips"].is_array());
  EXPECT_TRUE(request["local_ips"].empty());
}

TEST_F(EnrollTest, AnswersMakeTheSessionOrTheError) {
  struct Case {
    std::string name;
    Reply reply;
    std::string error;  // "" for success; "*" for the JSON reader's own text
  };
  // The server sends only the first 20 bytes of a valid body, so the JSON reader fails on the cut
  // text.
  Reply truncated = Reply::text(200, R"({"session_id":"s","session_token":"t"})");
  truncated.fault = Reply::Fault::Truncate;
  truncated.sendBytes = 20;
  const Case cases[] = {
      {"minimal", Reply::text(200, R"({"session_id":"s","session_token":"t"})"), ""},
      {"201 with capitals", Reply::text(201, R"({"SESSION_ID":"s","Session_Token":"t","x":[1]})"),
       ""},
      {"no token", Reply::text(200, R"({"session_id":"s"})"),
       "server returned incomplete enrollment response"},
      {"empty token", Reply::text(200, R"({"session_id":"s","session_token":""})"),
       "server returned incomplete enrollment response"},
      {"null id", Reply::text(200, R"({"session_id":null,"session_token":"t"})"),
       "server returned incomplete enrollment response"},
      {"empty body", Reply::text(200, ""), "*"},
      {"number id", Reply::text(200, R"({"session_id":1,"session_token":"t"})"), "*"},
      {"number expiry",
       Reply::text(200, R"({"session_id":"s","session_token":"t","expires_at":5})"), "*"},
      {"cut body", truncated, "*"},
      // The token becomes a header line: a control character in it would add or cut headers.
      {"token with CR LF",
       Reply::text(200, R"({"session_id":"s","session_token":"abc\r\nX-Injected: yes"})"),
       "server returned incomplete enrollment response"},
      {"token with NUL", Reply::text(200, R"({"session_id":"s","session_token":"t\u0000u"})"),
       "server returned incomplete enrollment response"},
      {"token with tab", Reply::text(200, R"({"session_id":"s","session_token":"\tt"})"),
       "server returned incomplete enrollment response"},
      {"token with DEL", Reply::text(200, R"({"session_id":"s","session_token":"t\u007f"})"),
       "server returned incomplete enrollment response"},
      // An https server's session stays on https.
      {"http poll address",
       Reply::text(200, R"({"session_id":"s","session_token":"t","poll_url":"http://h/p"})"),
       "server returned incomplete enrollment response"},
      {"http event address",
       Reply::text(200, R"({"session_id":"s","session_token":"t","event_url":"HTTP://h/e"})"),
       "server returned incomplete enrollment response"},
      {"http artifact address",
       Reply::text(200, R"({"session_id":"s","session_token":"t","artifact_url":"http://h/a"})"),
       "server returned incomplete enrollment response"},
      {"relative poll address",
       Reply::text(200, R"({"session_id":"s","session_token":"t","poll_url":"/p"})"),
       "server returned incomplete enrollment response"},
      {"refused", Reply::text(401, "bad token"), "enrollment failed: HTTP 401: bad token"},
      {"refused, empty body", Reply::text(500, ""), "enrollment failed: HTTP 500: "},
  };
  for (const auto& c : cases) {
    answerEnroll(c.reply);
    auto enrolled = enrollNow();
    if (c.error.empty()) {
      ASSERT_TRUE(enrolled) << c.name << ": " << enrolled.error().text;
      EXPECT_EQ(session->enrollment.SessionID, "s") << c.name;
      EXPECT_EQ(session->enrollment.SessionToken, "t") << c.name;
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

// enroll appends its paths to ServerURL, so a base path stays in both the enroll address and the
// default artifact address; ExpiresAt stays empty when the answer has none.
TEST_F(EnrollTest, ArtifactUrlDefaultsUnderTheServerUrlPathIncluded) {
  session->ServerURL = server->url("/base");
  answerEnroll(Reply::text(200, R"({"session_id":"s","session_token":"t"})"),
               "/base/api/v1/agent/enroll");
  ASSERT_TRUE(enrollNow());
  EXPECT_EQ(session->enrollment.ArtifactURL, server->url("/base/api/v1/agent/artifact"));
  EXPECT_EQ(session->enrollment.ExpiresAt, "");

  answerEnroll(Reply::text(200, R"({"session_id":"s","session_token":"t~\u00e9",)"
                                R"("poll_url":"https://h/p","event_url":"HTTPS://h/e",)"
                                R"("artifact_url":"https://other.example/a",)"
                                R"("expires_at":"tomorrow"})"),
               "/base/api/v1/agent/enroll");
  ASSERT_TRUE(enrollNow());
  EXPECT_EQ(session->enrollment.SessionToken, "t~\u00e9");
  EXPECT_EQ(session->enrollment.PollURL, "https://h/p");
  EXPECT_EQ(session->enrollment.EventURL, "HTTPS://h/e");
  EXPECT_EQ(session->enrollment.ArtifactURL, "https://other.example/a");
  EXPECT_EQ(session->enrollment.ExpiresAt, "tomorrow");
}

TEST_F(EnrollTest, UnreachableOrInvalidServerFails) {
  // Nothing is expected to listen on port 1, so the client's error comes back, starting "Post
  // \"<url>\": ".
  session->ServerURL = "https://127.0.0.1:1";
  auto enrolled = enrollNow();
  ASSERT_FALSE(enrolled);
  EXPECT_TRUE(
      enrolled.error().text.starts_with("Post \"https://127.0.0.1:1/api/v1/agent/enroll\": "))
      << enrolled.error().text;
  // An address that does not parse fails too; only the failure is checked, not its text.
  session->ServerURL = "not a url";
  EXPECT_FALSE(enrollNow());
}

}  // namespace
}  // namespace ostrel
