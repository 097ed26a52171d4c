#include "devserver/dev_server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "devserver/payload.h"
#include "tests/support/temp_dir.h"

namespace ostrel::devserver {
namespace {

using namespace std::chrono_literals;

struct Answer {
  long status = 0;
  std::string body;
  std::string error;  // the transport's error; empty when an answer came
};

// One request with libcurl, trusting only the server's development CA.
Answer request(const std::string& caFile, const std::string& method, const std::string& url,
               const std::string& body = {}, const std::vector<std::string>& headers = {}) {
  Answer a;
  CURL* c = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  char err[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) -> size_t {
        static_cast<std::string*>(u)->append(d, s * n);
        return s * n;
      });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
  if (!body.empty() || method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    a.error = err[0] ? err : curl_easy_strerror(rc);
  } else {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return a;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class DevServerTest : public ::testing::Test {
 protected:
  void SetUp() override { startServer(); }

  void startServer(std::chrono::milliseconds hold = 300ms, std::string publicHost = {}) {
    DevServer::Options opt;
    opt.dataDir = dir.path() + "/data";
    opt.hold = hold;
    opt.publicHost = std::move(publicHost);
    opt.tokens = {"tok-1", "tok-2"};
    opt.console = &console;
    auto started = DevServer::start(opt);
    ASSERT_TRUE(started) << started.error().text;
    server = std::move(*started);
  }

  Answer call(const std::string& method, const std::string& path, const std::string& body = {},
              std::vector<std::string> headers = {}) {
    return request(server->caFile(), method, server->url() + path, body, headers);
  }

  // Enrolls and returns the answer document.
  Json enroll(const std::string& token = "tok-1") {
    auto a =
        call("POST", "/api/v1/agent/enroll",
             Json{{"enrollment_token", token}, {"agent_id", "agent-1"}, {"hostname", "pc"}}.dump());
    EXPECT_EQ(a.status, 200) << a.body << a.error;
    return Json::parse(a.body, nullptr, false);
  }

  std::string bearer(const Json& session) {
    return "Authorization: Bearer " + session["session_token"].get<std::string>();
  }

  Answer poll(const Json& session) {
    return request(server->caFile(), "GET", session["poll_url"].get<std::string>(), {},
                   {bearer(session)});
  }

  Answer postEvent(const Json& session, const Json& event) {
    return call("POST", "/api/v1/agent/events", event.dump(), {bearer(session)});
  }

  Answer postArtifact(const Json& session, const std::string& name, const std::string& b64) {
    Json doc = {{"content_base64", b64},
                {"content_type", "text/plain"},
                {"job_id", "job-1"},
                {"name", name},
                {"session_id", session["session_id"]}};
    return call("POST", "/api/v1/agent/artifact", doc.dump(), {bearer(session)});
  }

  std::string admin() { return "Authorization: Bearer " + server->adminToken(); }

  TempDir dir;
  std::ostringstream console;
  std::unique_ptr<DevServer> server;
};

TEST_F(DevServerTest, EnrollmentIssuesASessionAndStoresTheRequestWithoutTheToken) {
  Json s = enroll("tok-2");
  ASSERT_TRUE(s.is_object());
  std::string id = s["session_id"];
  EXPECT_TRUE(id.starts_with("s-")) << id;
  EXPECT_EQ(id.size(), 18u);
  EXPECT_EQ(s["session_token"].get<std::string>().size(), 43u);  // 32 bytes, URL-safe base64
  EXPECT_EQ(s["poll_url"], server->url() + "/api/v1/agent/poll?session_id=" + id);
  EXPECT_EQ(s["event_url"], server->url() + "/api/v1/agent/events");
  EXPECT_EQ(s["artifact_url"], server->url() + "/api/v1/agent/artifact");
  EXPECT_EQ(s["expires_at"].get<std::string>().size(), 20u);

  // Tokens may be used again; two sessions differ.
  EXPECT_NE(enroll("tok-2")["session_id"], id);

  std::string stored = readFile(server->dataDir() + "/enrollments.jsonl");
  EXPECT_EQ(stored.find("tok-2"), std::string::npos) << stored;
  EXPECT_NE(stored.find("\"agent_id\":\"agent-1\""), std::string::npos) << stored;
  EXPECT_NE(console.str().find("enrolled agent-1 session " + id + " host pc\n"), std::string::npos)
      << console.str();
  struct stat st {};
  ASSERT_EQ(::stat((server->dataDir() + "/admin-token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A server reached by another name (through a proxy) gives agents URLs under that name.
TEST_F(DevServerTest, APublicHostNamesTheSessionsUrls) {
  server->stop();
  startServer(300ms, "proxied.test");
  Json s = enroll();
  std::string base = "https://proxied.test:" + std::to_string(server->port());
  std::string id = s["session_id"];
  EXPECT_EQ(s["poll_url"], base + "/api/v1/agent/poll?session_id=" + id);
  EXPECT_EQ(s["event_url"], base + "/api/v1/agent/events");
  EXPECT_EQ(s["artifact_url"], base + "/api/v1/agent/artifact");
}

TEST_F(DevServerTest, EnrollmentRefusals) {
  struct Case {
    std::string body;
    long status;
    std::string answer;
  } cases[] = {
      {R"({"enrollment_token":"nope"})", 401, "invalid enrollment token\n"},
      {R"({"enrollment_token":""})", 401, "invalid enrollment token\n"},
      {"", 400, "enrollment request is not a JSON object\n"},
      {"[1]", 400, "enrollment request is not a JSON object\n"},
      {R"({"enrollment_token":"tok-1")", 400, "enrollment request is not a JSON object\n"},
      {R"({"enrollment_token":5})", 400, "enrollment_token must be a text\n"},
      {R"({"enrollment_token":"tok-1","hostname":[]})", 400,
       "agent_id and hostname must be texts\n"},
  };
  for (const auto& c : cases) {
    auto a = call("POST", "/api/v1/agent/enroll", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, c.answer) << c.body;
  }
  EXPECT_TRUE(server->sessions().empty());
  EXPECT_EQ(call("GET", "/api/v1/agent/enroll").status, 405);
  EXPECT_EQ(call("GET", "/nowhere").status, 404);
}

TEST_F(DevServerTest, PollNeedsTheSessionsOwnToken) {
  Json a = enroll(), b = enroll();
  std::string pollA = a["poll_url"];
  for (const auto& headers : std::vector<std::vector<std::string>>{{},
                                                                   {bearer(b)},
                                                                   {"Authorization: Bearer"},
                                                                   {"Authorization: bearer x"},
                                                                   {bearer(a), bearer(a)}}) {
    auto r = request(server->caFile(), "GET", pollA, {}, headers);
    EXPECT_EQ(r.status, 401) << (headers.empty() ? "" : headers.front());
  }
  // Right token, other session's id in the query.
  auto r =
      request(server->caFile(), "GET",
              server->url() + "/api/v1/agent/poll?session_id=" + b["session_id"].get<std::string>(),
              {}, {bearer(a)});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(poll(a).status, 204);
}

TEST_F(DevServerTest, PollDeliversQueuedJobsWithTheirDigests) {
  Json s = enroll();
  EXPECT_EQ(poll(s).status, 204);  // nothing queued: the hold ends

  auto script = server->enqueue({.sessionId = s["session_id"], .script = "echo hi\r\n"});
  ASSERT_TRUE(script) << script.error().text;
  EXPECT_EQ(*script, "job-0001");
  auto inventory = server->enqueue({.kind = "builtin_inventory", .profileId = "a<b"});
  ASSERT_TRUE(inventory);
  auto wrong = server->enqueue({.id = "job-0001", .script = "x", .payloadSha256 = "00"});
  ASSERT_TRUE(wrong);

  auto first = poll(s);
  ASSERT_EQ(first.status, 200);
  Json doc = Json::parse(first.body);
  EXPECT_EQ(doc["type"], "execute_job");
  EXPECT_EQ(doc["job"]["id"], "job-0001");
  EXPECT_EQ(doc["job"]["script"], "echo hi\r\n");
  EXPECT_EQ(doc["job"]["shell"], "cmd");
  EXPECT_EQ(doc["job"]["files"], Json::array());
  EXPECT_EQ(doc["job"]["payload_sha256"], sha256Hex("echo hi\r\n"));

  doc = Json::parse(poll(s).body);
  EXPECT_EQ(doc["job"]["kind"], "builtin_inventory");
  EXPECT_EQ(doc["job"]["payload_sha256"], sha256Hex(R"({"profile_id":"a\u003cb"})"));

  doc = Json::parse(poll(s).body);
  EXPECT_EQ(doc["job"]["id"], "job-0001");  // the same id may be queued twice
  EXPECT_EQ(doc["job"]["payload_sha256"], "00");
  EXPECT_EQ(poll(s).status, 204);

  EXPECT_FALSE(server->enqueue({.sessionId = "s-unknown"}));
  EXPECT_FALSE(server->enqueue({.script = "\xff"}));
}

TEST_F(DevServerTest, AHeldPollAnswersAsSoonAsAJobIsQueued) {
  server->stop();
  startServer(20s);
  Json s = enroll();
  Answer answer;
  std::thread poller([&] { answer = poll(s); });
  ASSERT_TRUE(server->waitFor(10s, [&] { return server->heldPolls() == 1; }));
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(server->enqueue({.script = "x"}));
  poller.join();
  EXPECT_EQ(answer.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

TEST_F(DevServerTest, EventsAreCheckedStoredAndPrinted) {
  Json s = enroll();
  std::string sid = s["session_id"];
  auto ok = [&](const Json& e) { return postEvent(s, e).status; };
  EXPECT_EQ(ok({{"session_id", sid}, {"type", "heartbeat"}, {"local_ips", {"10.0.0.2"}}}), 204);
  EXPECT_EQ(ok({{"session_id", sid},
                {"type", "output"},
                {"job_id", "j/1"},
                {"stream", "stdout"},
                {"chunk", "line \x1b[31mred\r\n"}}),
            204);
  EXPECT_EQ(ok({{"session_id", sid},
                {"type", "inventory"},
                {"job_id", "j/1"},
                {"inventory", {{"a", 1}}}}),
            204);
  EXPECT_EQ(ok({{"session_id", sid},
                {"type", "completed"},
                {"job_id", "j/1"},
                {"exit_code", -4},
                {"error", ""}}),
            204);

  struct Bad {
    Json event;
    std::string answer;
  } bad[] = {
      {{{"session_id", "s-other"}, {"type", "heartbeat"}, {"local_ips", Json::array()}},
       "session_id does not match the session of the token\n"},
      {{{"session_id", sid}, {"type", 3}}, "type must be a text\n"},
      {{{"session_id", sid}, {"type", "output"}, {"stream", "stdout"}, {"chunk", "x"}},
       "job_id must be a text\n"},
      {{{"session_id", sid},
        {"type", "completed"},
        {"job_id", "j"},
        {"exit_code", 1.5},
        {"error", ""}},
       "exit_code must be an integer\n"},
      {{{"session_id", sid},
        {"type", "completed"},
        {"job_id", "j"},
        {"exit_code", 2147483648LL},
        {"error", ""}},
       "exit_code must be an integer\n"},
      {{{"session_id", sid}, {"type", "heartbeat"}, {"local_ips", {1}}},
       "local_ips must hold texts\n"},
  };
  for (const auto& b : bad) {
    auto a = postEvent(s, b.event);
    EXPECT_EQ(a.status, 400) << b.event;
    EXPECT_EQ(a.body, b.answer) << b.event;
  }
  EXPECT_EQ(call("POST", "/api/v1/agent/events", "{}", {"Authorization: Bearer nope"}).status, 401);

  auto events = server->jobEvents("j/1");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2]["exit_code"], -4);
  EXPECT_EQ(server->events().size(), 4u);
  EXPECT_EQ(server->sessions().front().heartbeats, 1u);

  std::string lines = readFile(server->dataDir() + "/events.jsonl");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 4) << lines;
  EXPECT_EQ(Json::parse(readFile(server->dataDir() + "/inventory/j%2F1.json")), Json({{"a", 1}}));
  std::string out = console.str();
  EXPECT_NE(out.find("[j/1 stdout] line \\x1B[31mred\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[j/1] completed: exit code -4, error: none\n"), std::string::npos) << out;
  EXPECT_NE(out.find("heartbeat " + sid + " local_ips [10.0.0.2]\n"), std::string::npos) << out;
}

TEST_F(DevServerTest, ArtifactsLandInsideTheirJobDirectoryOnly) {
  Json s = enroll();
  std::string sid = s["session_id"];
  auto a = postArtifact(s, "logs/run.txt", "aGk=");
  EXPECT_EQ(a.status, 204) << a.body;
  std::string path = server->dataDir() + "/artifacts/" + sid + "/job-1/logs/run.txt";
  EXPECT_EQ(readFile(path), "hi");
  ASSERT_EQ(server->artifacts().size(), 1u);
  EXPECT_EQ(server->artifacts()[0].path, path);
  EXPECT_NE(console.str().find("[job-1] artifact logs/run.txt (2 bytes) -> " + path + "\n"),
            std::string::npos);
  EXPECT_EQ(postArtifact(s, "empty.bin", "").status, 204);

  struct Bad {
    std::string name, b64, answer;
  } bad[] = {
      {"../escape.txt", "aGk=", "artifact name holds a \"..\" element\n"},
      {"/etc/x", "aGk=", "artifact name is absolute\n"},
      {std::string("a\0b", 3), "aGk=", "artifact name holds a NUL byte\n"},
      {"ok.txt", "aGk", "content_base64 is not valid base64\n"},
      {"logs/run.txt/inner", "aGk=", ""},  // a file stands where a directory would go
  };
  for (const auto& b : bad) {
    auto r = postArtifact(s, b.name, b.b64);
    EXPECT_GE(r.status, 400) << b.name;
    if (!b.answer.empty()) {
      EXPECT_EQ(r.body, b.answer) << b.name;
    }
  }
  EXPECT_EQ(server->artifacts().size(), 2u);
  struct stat st {};
  EXPECT_NE(::stat((dir.path() + "/escape.txt").c_str(), &st), 0);
  EXPECT_NE(::stat((server->dataDir() + "/artifacts/" + sid + "/escape.txt").c_str(), &st), 0);
}

TEST_F(DevServerTest, FaultsReplaceTheNextAnswersOfARoute) {
  Json s = enroll();
  server->injectFault(Route::Poll, {.status = 503, .body = "busy"}, 2);
  EXPECT_EQ(poll(s).body, "busy");
  EXPECT_EQ(poll(s).status, 503);
  EXPECT_EQ(poll(s).status, 204);

  server->injectFault(Route::Poll, {.status = 200,
                                    .body = R"({"type":"execute_job"})",
                                    .fault = HttpReply::Fault::Truncate,
                                    .sendBytes = 5});
  auto cut = poll(s);
  EXPECT_FALSE(cut.error.empty());
  EXPECT_EQ(cut.body, R"({"typ)");

  server->injectFault(Route::Poll, {.fault = HttpReply::Fault::Drop});
  EXPECT_FALSE(poll(s).error.empty());

  server->injectFault(Route::Poll, {.fault = HttpReply::Fault::Raw,
                                    .raw = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"});
  EXPECT_EQ(poll(s).body, "{}");

  // Only matching requests are faulted; a delay alone still lets the request through.
  server->injectFault(Route::Events, {.status = 500, .body = "no"}, 1, [](const HttpRequest& r) {
    return r.body.find("inventory") != std::string::npos;
  });
  server->injectFault(Route::Events, {.status = kRouteAnswer, .delay = 200ms});
  Json hb = {{"session_id", s["session_id"]}, {"type", "heartbeat"}, {"local_ips", Json::array()}};
  EXPECT_EQ(postEvent(s, hb).status, 204);
  EXPECT_EQ(postEvent(s, {{"session_id", s["session_id"]},
                          {"type", "inventory"},
                          {"job_id", "j"},
                          {"inventory", Json::object()}})
                .status,
            500);
  auto ex = server->exchanges();
  ASSERT_FALSE(ex.empty());
  EXPECT_TRUE(ex.back().faulted);
  EXPECT_EQ(ex.back().route, Route::Events);
  EXPECT_EQ(server->events().size(), 1u);
}

TEST_F(DevServerTest, AdminApiNeedsItsTokenAndChecksJobRequests) {
  EXPECT_EQ(call("GET", "/admin/sessions").status, 401);
  EXPECT_EQ(call("GET", "/admin/sessions", {}, {"Authorization: Bearer wrong"}).status, 401);

  auto queued =
      call("POST", "/admin/jobs",
           R"({"kind":"builtin_inventory","profile_id":"windows_boot_readonly"})", {admin()});
  ASSERT_EQ(queued.status, 200) << queued.body;
  Json doc = Json::parse(queued.body);
  EXPECT_EQ(doc["id"], "job-0001");
  EXPECT_EQ(doc["payload_sha256"], sha256Hex(R"({"profile_id":"windows_boot_readonly"})"));

  for (std::string body :
       {"", "[]", R"({"timeout_seconds":"5"})", R"({"risk_level":1.5})", R"({"files":{}})",
        R"({"files":[{"path":"a"}]})", R"({"session_id":"s-nobody"})", R"({"script":7})"}) {
    auto r = call("POST", "/admin/jobs", body, {admin()});
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_FALSE(r.body.empty()) << body;
  }
  Json s = enroll();
  EXPECT_EQ(postEvent(s, {{"session_id", s["session_id"]},
                          {"type", "completed"},
                          {"job_id", "job 1&x"},
                          {"exit_code", 0},
                          {"error", ""}})
                .status,
            204);
  auto events = call("GET", "/admin/events?job_id=job+1%26x", {}, {admin()});
  ASSERT_EQ(events.status, 200);
  EXPECT_EQ(Json::parse(events.body).size(), 1u);
  EXPECT_EQ(Json::parse(call("GET", "/admin/sessions", {}, {admin()}).body).size(), 1u);
}

TEST_F(DevServerTest, OversizedOrMalformedRequestsAreRefused) {
  Json s = enroll();
  std::string big(9 * 1024 * 1024, ' ');
  EXPECT_EQ(call("POST", "/api/v1/agent/enroll", big).status, 413);
  EXPECT_EQ(call("GET", "/api/v1/agent/poll", {}, {"X-Big: " + std::string(70000, 'x')}).status,
            431);
  // Nesting deep enough to exhaust a thread's stack when written back out.
  std::string deep = R"({"type":"heartbeat","local_ips":[],"x":)" + std::string(200000, '[') +
                     std::string(200000, ']') + "}";
  EXPECT_EQ(call("POST", "/api/v1/agent/events", deep, {bearer(s)}).status, 400);
  // The server still works after each refusal.
  EXPECT_EQ(poll(s).status, 204);
}

TEST_F(DevServerTest, ChunkedAndExpectContinueBodiesAreRead) {
  // A chunked request body, and a large one that curl sends after "Expect: 100-continue".
  auto chunked = call("POST", "/api/v1/agent/enroll", Json{{"enrollment_token", "tok-1"}}.dump(),
                      {"Transfer-Encoding: chunked"});
  ASSERT_EQ(chunked.status, 200) << chunked.body << chunked.error;
  Json s = Json::parse(chunked.body);
  std::string big(3 * 1024 * 1024, 'A');
  auto a = call("POST", "/api/v1/agent/artifact",
                Json{{"content_base64", big},
                     {"content_type", "x"},
                     {"job_id", "j"},
                     {"name", "big.bin"},
                     {"session_id", s["session_id"]}}
                    .dump(),
                {bearer(s), "Expect: 100-continue"});
  EXPECT_EQ(a.status, 204) << a.body << a.error;
  ASSERT_EQ(server->artifacts().size(), 1u);
  EXPECT_EQ(server->artifacts()[0].size, big.size() / 4 * 3);
  auto ex = server->exchanges();
  ASSERT_EQ(ex.size(), 2u);
  EXPECT_EQ(ex[0].request.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(ex[1].request.header("Expect"), "100-continue");
}

TEST_F(DevServerTest, RestartKeepsTheCaAndTheAdminToken) {
  std::string ca = readFile(server->caFile());
  std::string token = server->adminToken();
  server->stop();
  server.reset();
  startServer();
  EXPECT_EQ(readFile(server->caFile()), ca);
  EXPECT_EQ(server->adminToken(), token);
  EXPECT_EQ(call("GET", "/admin/sessions", {}, {admin()}).status, 200);
}

}  // namespace
}  // namespace ostrel::devserver
