#include "protocol/poll.h"

#include <gtest/gtest.h>

#include "protocol/protocol_test_fixture.h"

namespace ostrel {
namespace {

using test::RecordedRequest;
using test::Reply;

TEST(PollAddress, RebuildsTheQueryWithTheSessionId) {
  struct Case {
    std::string pollUrl;
    std::string sessionId;
    std::string address;
  };
  const Case cases[] = {
      {"https://s.example/api/v1/agent/poll", "abc",
       "https://s.example/api/v1/agent/poll?session_id=abc"},
      {"https://s.example/p?session_id=old&z=1&a=2", "new",
       "https://s.example/p?a=2&session_id=new&z=1"},
      {"https://s.example/p?session_id=x&session_id=y", "s", "https://s.example/p?session_id=s"},
      {"https://s.example/p?flag&b=2", "s", "https://s.example/p?b=2&flag=&session_id=s"},
      {"https://s.example/p?b=2&b=1&a=3", "s", "https://s.example/p?a=3&b=2&b=1&session_id=s"},
      {"https://s.example/p", "a b&c+d", "https://s.example/p?session_id=a+b%26c%2Bd"},
      {"https://s.example/p?x=%zz&y=1;2&&w=a+b%21", "s",
       "https://s.example/p?session_id=s&w=a+b%21"},
      {"https://s.example/p?k=%C3%A9~-._", "s", "https://s.example/p?k=%C3%A9~-._&session_id=s"},
      {"https://S.Example:8443/a/b/", "s", "https://s.example:8443/a/b/?session_id=s"},
  };
  for (const auto& c : cases) {
    auto address = pollAddress(c.pollUrl, c.sessionId);
    ASSERT_TRUE(address) << c.pollUrl << ": " << address.error().text;
    EXPECT_EQ(*address, c.address) << c.pollUrl;
  }
  for (const char* bad : {"", "/api/v1/agent/poll", "poll"}) {
    EXPECT_FALSE(pollAddress(bad, "s")) << bad;
  }
}

class PollTest : public test::ProtocolTest {
 protected:
  void answerPolls(Reply reply) {
    server->on("GET", "/api/v1/agent/poll", [=](const RecordedRequest&) { return reply; });
  }
  // Polls once and returns the jobs it started.
  Result<std::vector<Job>> pollJobs() {
    std::vector<Job> jobs;
    auto polled = pollOnce(*session, [&](Job job) { jobs.push_back(std::move(job)); });
    if (!polled) return fail(polled.error());
    return jobs;
  }
};

TEST_F(PollTest, SendsAnAuthorizedGetToTheRebuiltAddress) {
  session->enrollment.PollURL = server->url("/api/v1/agent/poll?wait=30&session_id=stale");
  session->enrollment.SessionID = "s 1&2";
  answerPolls(Reply::text(204, ""));
  auto jobs = pollJobs();
  ASSERT_TRUE(jobs) << jobs.error().text;
  EXPECT_TRUE(jobs->empty());
  auto r = onlyRequest();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/api/v1/agent/poll?session_id=s+1%262&wait=30");
  EXPECT_EQ(r.header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(r.header("User-Agent"), "Nuvik-OstrelAgent/0.3.0");
  EXPECT_EQ(r.headerCount("Content-Type"), 0u);
  EXPECT_EQ(r.body, "");
}

TEST_F(PollTest, StartsAJobOnlyForExecuteJobWithAJob) {
  const std::string job =
      R"({"id":"j1","title":"T","shell":"powershell","script":"echo hi","files":[{"path":"a.txt","content_base64":"aGk="},{"Path":"b\\c.bin","CONTENT_BASE64":""}],"timeout_seconds":30,"kind":"script","risk_level":1,"profile_id":"","payload_sha256":"ab","extra":{"x":1}})";
  struct Case {
    std::string body;
    bool starts;
  };
  const Case cases[] = {
      {R"({"type":"execute_job","job":)" + job + "}", true},
      {R"({"TYPE":"execute_job","Job":)" + job + R"(,"unknown":[1,2]})", true},
      {R"({"type":"Execute_Job","job":)" + job + "}", false},
      {R"({"type":"execute_job","job":null})", false},
      {R"({"type":"execute_job"})", false},
      {R"({"type":"noop"})", false},
      {R"({"type":"execute_job","job":{"id":"bare"}})", true},
  };
  for (const auto& c : cases) {
    answerPolls(Reply::text(200, c.body));
    auto jobs = pollJobs();
    ASSERT_TRUE(jobs) << c.body << ": " << jobs.error().text;
    ASSERT_EQ(jobs->size(), c.starts ? 1u : 0u) << c.body;
  }
  answerPolls(Reply::text(200, R"({"type":"execute_job","job":)" + job + "}"));
  auto jobs = pollJobs();
  ASSERT_TRUE(jobs && jobs->size() == 1);
  const Job& j = jobs->front();
  EXPECT_EQ(j.ID, "j1");
  EXPECT_EQ(j.Title, "T");
  EXPECT_EQ(j.Shell, "powershell");
  EXPECT_EQ(j.Script, "echo hi");
  EXPECT_EQ(j.Files, (FileList{{"a.txt", "aGk="}, {"b\\c.bin", ""}}));
  EXPECT_EQ(j.TimeoutSeconds, 30);
  EXPECT_EQ(j.Kind, "script");
  EXPECT_EQ(j.RiskLevel, 1);
  EXPECT_EQ(j.PayloadSHA256, "ab");
}

TEST_F(PollTest, FailuresAndUndecodableAnswers) {
  struct Case {
    Reply reply;
    std::string error;  // exact text, or "*" for the JSON reader's own (any non-empty text)
  };
  Reply truncated = Reply::text(200, R"({"type":"execute_job","job":{"id":"j1","script":"x"}})");
  truncated.fault = Reply::Fault::Truncate;
  truncated.sendBytes = 30;
  const Case cases[] = {
      {Reply::text(503, "busy"), "poll failed: HTTP 503: busy"},
      {Reply::text(401, ""), "poll failed: HTTP 401: "},
      {Reply::text(200, ""), "*"},
      {Reply::text(200, R"({"type":"execute_job","job":{"timeout_seconds":"30"}})"), "*"},
      {Reply::text(200, R"({"type":"execute_job","job":{"risk_level":1.5}})"), "*"},
      {Reply::text(200, R"({"type":"execute_job","job":{"files":{}}})"), "*"},
      {Reply::text(200, R"({"type":"execute_job","job":{"risk_level":2147483648}})"), "*"},
      {Reply::text(200, "[]"), "*"},
      {truncated, "*"},
  };
  for (const auto& c : cases) {
    answerPolls(c.reply);
    auto jobs = pollJobs();
    ASSERT_FALSE(jobs) << c.reply.body;
    if (c.error == "*") {
      EXPECT_FALSE(jobs.error().text.empty());
      EXPECT_FALSE(jobs.error().text.starts_with("poll failed")) << jobs.error().text;
    } else {
      EXPECT_EQ(jobs.error().text, c.error);
    }
  }
}

TEST_F(PollTest, UnusablePollUrlFailsWithoutARequest) {
  session->enrollment.PollURL = "";
  EXPECT_FALSE(pollJobs());
  session->enrollment.PollURL = "/relative";
  EXPECT_FALSE(pollJobs());
  EXPECT_TRUE(server->requests().empty());
}

}  // namespace
}  // namespace ostrel
