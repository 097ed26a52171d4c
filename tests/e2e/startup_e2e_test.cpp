// Start-up of the built agent seen from outside: exit statuses and texts of the failures before
// the banner, the banner, the enrollment request byte for byte, the first poll and a heartbeat.
#include <unistd.h>

#include "tests/e2e/canonical_json.h"
#include "tests/e2e/e2e_fixture.h"

namespace ostrel::e2e {
namespace {

using OJson = nlohmann::ordered_json;

std::string hostName() {
  char buf[256] = "";
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

std::vector<std::string> one(const std::string& value) { return {value}; }

TEST_F(AgentE2e, StartupFailuresEndWithStatusOneAndOneLineOnStandardError) {
  struct Case {
    std::string name;
    Json configPatch;                // merged into the configuration
    std::string token;               // the environment's token
    std::optional<HttpReply> fault;  // the enrollment's answer
    std::string stderrText;          // exact; empty: any single line that is not a known text
  } cases[] = {
      {"unreachable server", {{"server_url", "https://127.0.0.1:1"}}, kToken, {}, ""},
      {"refused token",
       {},
       "not-the-token",
       {},
       "enrollment failed: HTTP 401: invalid enrollment token?\n"},
      {"401 with a short body",
       {},
       kToken,
       HttpReply{.status = 401, .body = "denied"},
       "enrollment failed: HTTP 401: denied\n"},
      {"500 with an empty body",
       {},
       kToken,
       HttpReply{.status = 500},
       "enrollment failed: HTTP 500: \n"},
      {"no session token",
       {},
       kToken,
       HttpReply{.status = 200, .body = R"({"session_id":"s-1"})"},
       "server returned incomplete enrollment response\n"},
      {"empty session id",
       {},
       kToken,
       HttpReply{.status = 200, .body = R"({"session_id":"","session_token":"t"})"},
       "server returned incomplete enrollment response\n"},
      {"empty 200 body", {}, kToken, HttpReply{.status = 200}, ""},
      {"session id as a number",
       {},
       kToken,
       HttpReply{.status = 200, .body = R"({"session_id":5,"session_token":"t"})"},
       ""},
      {"answer cut short",
       {},
       kToken,
       HttpReply{.status = 200,
                 .body = R"({"session_id":"s-1","session_token":"t"})",
                 .fault = HttpReply::Fault::Truncate,
                 .sendBytes = 12},
       ""},
      {"server_url only slashes", {{"server_url", " // "}}, kToken, {}, "server_url is required\n"},
  };
  Json base = config;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config = base;
    if (c.configPatch.is_object()) config.merge_patch(c.configPatch);
    server->clearFaults();
    if (c.fault) server->injectFault(Route::Enroll, *c.fault);
    tokenInEnvironment = false;
    extraEnv = {"OSTREL_ENROLLMENT_TOKEN=" + c.token};
    auto agent = start();
    auto status = agent->waitExit(120s);
    ASSERT_TRUE(status) << agent->out();
    EXPECT_EQ(*status, 1) << agent->err();
    EXPECT_EQ(agent->out(), "");
    std::string err = agent->err();
    if (!c.stderrText.empty()) {
      EXPECT_EQ(err, c.stderrText);
    } else {
      ASSERT_FALSE(err.empty());
      EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
      EXPECT_EQ(err.find("incomplete"), std::string::npos) << err;
    }
  }
}

TEST_F(AgentE2e, OptionErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"-bogus"}, 2}, {{"-config"}, 2}, {{"-mode"}, 2}, {{"-h"}, 0}, {{"-help"}, 0},
  };
  for (const auto& c : cases) {
    auto agent = start(c.args);
    auto status = agent->waitExit(60s);
    ASSERT_TRUE(status) << c.args[0];
    EXPECT_EQ(*status, c.status) << c.args[0];
    std::string all = agent->out() + agent->err();
    for (const char* option :
         {"-config", "-enrollment-token", "-mode", "agent.json", "Path to JSON configuration",
          "One-time enrollment token", "Agent mode: portable-ostrel or installed-service"}) {
      EXPECT_NE(all.find(option), std::string::npos) << c.args[0] << ": " << option << "\n" << all;
    }
    if (c.status == 2) {
      EXPECT_FALSE(agent->err().empty()) << c.args[0];
    }
  }
  EXPECT_TRUE(exchangesOf(Route::Enroll).empty());
}

TEST_F(AgentE2e, MissingTokenPromptsAndFailsAtEndOfInput) {
  tokenInEnvironment = false;
  auto agent = start();
  auto status = agent->waitExit(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(agent->out(), "Enter enrollment token from https://ostrel.nuvik.net/panel/: ");
  EXPECT_EQ(agent->err(), "enrollment token is required\n");
  EXPECT_TRUE(exchangesOf(Route::Enroll).empty());
}

TEST_F(AgentE2e, TokenTypedAtThePromptIsTrimmedAndUsed) {
  tokenInEnvironment = false;
  auto agent = start({}, std::string("  ") + kToken + " \r\n");
  ASSERT_TRUE(agent->waitForStdout("Expires: ", 120s)) << agent->out() << agent->err();
  auto enroll = exchangesOf(Route::Enroll);
  ASSERT_EQ(enroll.size(), 1u);
  EXPECT_EQ(Json::parse(enroll[0].request.body)["enrollment_token"], kToken);
}

TEST_F(AgentE2e, BannerEnrollmentRequestAndFirstPollAreExact) {
  auto agent = startEnrolled();
  auto enroll = exchangesOf(Route::Enroll);
  ASSERT_EQ(enroll.size(), 1u);
  Json session = Json::parse(enroll[0].replyBody);

  std::string banner =
      "Nuvik Ostrel Agent 0.3.0\nSession: " + session["session_id"].get<std::string>() +
      "\nMode: portable-ostrel\nExpires: " + session["expires_at"].get<std::string>() + "\n";
  EXPECT_EQ(agent->out().substr(0, banner.size()), banner);
  EXPECT_EQ(agent->err(), "");

  // The request: POST, its headers, and a body whose every byte is the canonical form.
  const auto& req = enroll[0].request;
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/v1/agent/enroll");
  EXPECT_EQ(req.headerValues("User-Agent"), one("Nuvik-OstrelAgent/0.3.0"));
  EXPECT_EQ(req.headerValues("Content-Type"), one("application/json"));
  EXPECT_TRUE(req.headerValues("Authorization").empty());
  OJson body = OJson::parse(req.body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << req.body;
  EXPECT_EQ(req.body, canonicalCompact(body));
  EXPECT_EQ(keysInOrder(body),
            (std::vector<std::string>{"agent_id", "agent_version", "architecture", "capabilities",
                                      "enrollment_token", "hostname", "inventory", "local_ips",
                                      "mode", "os_name", "protocol_version"}));
  EXPECT_TRUE(body["agent_id"].is_string() && !body["agent_id"].get<std::string>().empty());
  EXPECT_EQ(body["agent_version"], "0.3.0");
  EXPECT_EQ(body["architecture"], "386");
  EXPECT_EQ(body["capabilities"],
            OJson({"https-long-poll", "heartbeat", "script-sha256", "builtin-inventory",
                   "artifact-upload", "structured-powershell-json", "elevation-status",
                   "job-artifact-directory"}));
  EXPECT_EQ(body["enrollment_token"], kToken);
  EXPECT_EQ(body["hostname"], hostName());
  EXPECT_TRUE(body["inventory"].is_object() && !body["inventory"].empty());
  ASSERT_TRUE(body["local_ips"].is_array());
  for (const auto& ip : body["local_ips"]) EXPECT_TRUE(ip.is_string()) << ip;
  EXPECT_EQ(body["mode"], "portable-ostrel");
  EXPECT_EQ(body["os_name"], "windows");
  EXPECT_TRUE(body["protocol_version"].is_number_integer());
  EXPECT_NE(req.body.find(R"("protocol_version":3})"), std::string::npos);

  // The first poll: the session's poll URL, the bearer token, no body and no Content-Type.
  auto polls = exchangesOf(Route::Poll);
  ASSERT_FALSE(polls.empty());  // startEnrolled waited for a held poll
  const auto& poll = polls[0].request;
  EXPECT_EQ(poll.method, "GET");
  EXPECT_EQ(poll.target,
            "/api/v1/agent/poll?session_id=" + session["session_id"].get<std::string>());
  EXPECT_EQ(poll.headerValues("Authorization"),
            one("Bearer " + session["session_token"].get<std::string>()));
  EXPECT_EQ(poll.headerValues("User-Agent"), one("Nuvik-OstrelAgent/0.3.0"));
  EXPECT_TRUE(poll.headerValues("Content-Type").empty());
  EXPECT_EQ(poll.body, "");
}

TEST_F(AgentE2e, SessionAnswerDrivesThePollAddressAndPollErrorsArePrinted) {
  // A session this server does not know: every poll is refused, which the agent prints and
  // retries after its reconnect pause.
  Json answer = {{"SESSION_ID", "s a&b+"},
                 {"session_token", "tok-123"},
                 {"poll_url", server->url() + "/api/v1/agent/poll?b=2&session_id=old&a=x+y&flag"},
                 {"unknown", true}};
  server->injectFault(
      Route::Enroll,
      {.status = 200, .body = answer.dump(), .headers = {{"Content-Type", "application/json"}}});
  auto agent = start({"-mode", "installed-service"});
  std::string line = "Polling error: poll failed: HTTP 401: unknown session or wrong token?\n";
  ASSERT_TRUE(agent->waitForStdoutCount(line, 2, 60s)) << agent->out() << agent->err();
  std::string banner =
      "Nuvik Ostrel Agent 0.3.0\nSession: s a&b+\nMode: installed-service\nExpires: \n";
  EXPECT_EQ(agent->out().substr(0, banner.size() + line.size()), banner + line);
  auto polls = exchangesOf(Route::Poll);
  ASSERT_GE(polls.size(), 2u);
  EXPECT_EQ(polls[0].request.target, "/api/v1/agent/poll?a=x+y&b=2&flag=&session_id=s+a%26b%2B");
  EXPECT_EQ(polls[0].request.headerValues("Authorization"), one("Bearer tok-123"));
  EXPECT_GE(polls[1].at - polls[0].at, 900ms);  // reconnect_seconds 1
}

TEST_F(AgentE2e, HeartbeatLeavesOnePeriodAfterTheBanner) {
  auto agent = startEnrolled();
  auto enrolledAt = exchangesOf(Route::Enroll).at(0).at;
  // The first event exchange, once answered.
  ASSERT_TRUE(server->waitFor(40s, [&] {
    auto events = exchangesOf(Route::Events);
    return !events.empty() && events[0].status != -1;
  }));
  auto events = exchangesOf(Route::Events);
  const auto& hb = events[0];
  EXPECT_GE(hb.at - enrolledAt, 9500ms);
  EXPECT_EQ(hb.status, 204);
  EXPECT_EQ(hb.request.headerValues("Content-Type"), one("application/json"));
  OJson body = OJson::parse(hb.request.body, nullptr, false);
  EXPECT_EQ(hb.request.body, canonicalCompact(body));
  EXPECT_EQ(keysInOrder(body), (std::vector<std::string>{"local_ips", "session_id", "type"}));
  EXPECT_EQ(body["type"], "heartbeat");
  EXPECT_EQ(body["session_id"], server->sessions().at(0).id);
  ASSERT_TRUE(body["local_ips"].is_array());
  for (const auto& ip : body["local_ips"]) EXPECT_TRUE(ip.is_string()) << ip;
  EXPECT_EQ(agent->out().find("Heartbeat error"), std::string::npos) << agent->out();
}

}  // namespace
}  // namespace ostrel::e2e
