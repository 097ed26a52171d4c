/*
 * Tests exchange, postSessionDocument, parseRetryAfter and httpErrorText against the fixture's
 * HTTPS test server, which answers through handlers registered by method and path and records
 * every request it receives. Each test registers handlers, runs a request through the fixture's
 * client, then checks the result or error against what the server recorded: headers, methods,
 * bodies and request counts. Tests whose cases would mix their recorded requests make a fresh
 * server per case.
 */
#include "protocol/exchange.h"

#include <gtest/gtest.h>

#include "protocol/protocol_test_fixture.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using test::RecordedRequest;
using test::Reply;

// Adds a POST helper with the bearer "tok-1" by default and the 1 MiB error body limit, so most
// cases vary only the URL and body.
class ExchangeTest : public test::ProtocolTest {
 protected:
  Result<platform::HttpResponse> post(const std::string& url, std::string_view body,
                                      std::string_view bearer = "tok-1") {
    ExchangeRequest request;
    request.method = "POST";
    request.url = url;
    request.bearer = bearer;
    request.body = body;
    return exchange(client(), request, kErrorBodyLimit);
  }
};

// The POST and the GET are the first and second recorded requests. The GET has neither body nor
// bearer, so it must carry neither Content-Type nor Authorization. Accept and Expect must not
// appear on the POST at all.
TEST_F(ExchangeTest, SetsTheAgentsHeadersOnEveryRequest) {
  ASSERT_TRUE(post(server->url("/x"), "{}"));
  ExchangeRequest get;
  get.method = "GET";
  get.url = server->url("/y");
  ASSERT_TRUE(exchange(client(), get, 100));
  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& p = requests[0];
  EXPECT_EQ(p.header("User-Agent"), "Nuvik-OstrelAgent/0.3.0");
  EXPECT_EQ(p.header("Content-Type"), "application/json");
  EXPECT_EQ(p.header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(p.headerCount("Accept"), 0u);
  EXPECT_EQ(p.headerCount("Expect"), 0u);
  const auto& g = requests[1];
  EXPECT_EQ(g.header("User-Agent"), "Nuvik-OstrelAgent/0.3.0");
  EXPECT_EQ(g.headerCount("Content-Type"), 0u);
  EXPECT_EQ(g.headerCount("Authorization"), 0u);  // no bearer given
}

// For each followed status, the second request's method, body and Content-Type are checked. 301,
// 302 and 303 turn the POST into a bodiless GET, and exchange stops sending Content-Type. 307 and
// 308 repeat the POST with its body.
TEST_F(ExchangeTest, RedirectsChangeMethodAndBodyByStatus) {
  struct Case {
    int status;
    std::string method;  // of the second request
    bool body;
  };
  const Case cases[] = {{301, "GET", false},
                        {302, "GET", false},
                        {303, "GET", false},
                        {307, "POST", true},
                        {308, "POST", true}};
  for (const auto& c : cases) {
    test::HttpsServer s;
    // The relative Location "to" resolves against "/from" to "/to" on the same origin, so the
    // token goes again.
    s.on("POST", "/from", [&](const RecordedRequest&) { return Reply::redirect(c.status, "to"); });
    s.on("*", "/to", [](const RecordedRequest&) { return Reply::text(201, "done"); });
    auto response = post(s.url("/from"), R"({"k":1})");
    ASSERT_TRUE(response) << c.status << ": " << response.error().text;
    EXPECT_EQ(response->status, 201) << c.status;
    auto requests = s.requests();
    ASSERT_EQ(requests.size(), 2u) << c.status;
    const auto& second = requests[1];
    EXPECT_EQ(second.path, "/to");
    EXPECT_EQ(second.method, c.method) << c.status;
    EXPECT_EQ(second.body, c.body ? R"({"k":1})" : "") << c.status;
    EXPECT_EQ(second.headerCount("Content-Type"), c.body ? 1u : 0u) << c.status;
    EXPECT_EQ(second.header("Authorization"), "Bearer tok-1") << c.status;  // same host
  }
}

TEST_F(ExchangeTest, AuthorizationStaysWithItsOrigin) {
  // Another host (127.0.0.1 and localhost reach the same server, but are different hosts) and
  // another port of the same host are other origins. Each case goes /a, then /b on the other
  // origin, then back to /c on the first, where the token goes again.
  test::HttpsServer otherPort;
  // Both servers answer /b with a 307 back to /c on the first server. Each round is therefore
  // three hops: /a at home, /b on the other origin, /c at home.
  for (test::HttpsServer* s : {server.get(), &otherPort}) {
    s->on("POST", "/b",
          [&](const RecordedRequest&) { return Reply::redirect(307, server->url("/c")); });
  }
  server->on("POST", "/c", [](const RecordedRequest&) { return Reply::text(200, ""); });
  const std::string others[] = {"https://localhost:" + std::to_string(server->port()),
                                otherPort.url()};
  for (const auto& other : others) {
    server->on("POST", "/a",
               [&](const RecordedRequest&) { return Reply::redirect(307, other + "/b"); });
    ASSERT_TRUE(post(server->url("/a"), "{}")) << other;
  }
  auto all = server->requests();
  for (const auto& r : otherPort.requests()) all.push_back(r);
  // Two rounds of three requests make six. Only the localhost round's /b lands on the main server;
  // the other-port round's /b is the single request otherPort records.
  ASSERT_EQ(all.size(), 6u);
  for (const auto& r : all) {
    if (r.path == "/b") {
      EXPECT_EQ(r.headerCount("Authorization"), 0u);
    } else {
      EXPECT_EQ(r.header("Authorization"), "Bearer tok-1") << r.path;
    }
  }
  EXPECT_EQ(otherPort.requests().size(), 1u);
}

TEST_F(ExchangeTest, RedirectAwayFromHttpsIsRefused) {
  // The plain-http hop would reach this same server: had anything been sent there, a second
  // connection would have been accepted.
  const std::string plain = "http://127.0.0.1:" + std::to_string(server->port());
  struct Case {
    std::string method;
    int status;
    std::string location;
    std::string refused;  // the address in the error
  };
  // The third case writes the scheme in upper case. The expected error shows it lower-cased, as
  // the resolved URL prints it.
  const Case cases[] = {
      {"GET", 302, plain + "/poll", plain + "/poll"},
      {"POST", 307, plain + "/events", plain + "/events"},
      {"POST", 308, "HTTP://127.0.0.1:" + std::to_string(server->port()) + "/x", plain + "/x"},
  };
  for (const auto& c : cases) {
    test::HttpsServer s;
    s.on("*", "/from",
         [&](const RecordedRequest&) { return Reply::redirect(c.status, c.location); });
    ExchangeRequest request;
    request.method = c.method;
    request.url = s.url("/from");
    request.bearer = "tok-1";
    if (c.method == "POST") request.body = "{}";
    auto response = exchange(client(), request, 100);
    ASSERT_FALSE(response) << c.location;
    // methodWord keeps the first letter and lowers the rest: "GET" gives "Get", "POST" gives
    // "Post".
    std::string word = c.method == "GET" ? "Get" : "Post";
    EXPECT_EQ(response.error().text,
              word + " \"" + c.refused + "\": redirect to a non-HTTPS URL refused");
    // Only the redirecting hop reached s. Together with the checks below, nothing went to the
    // plain-http address on the main server, not even a connection.
    EXPECT_EQ(s.requests().size(), 1u) << c.location;
  }
  EXPECT_EQ(server->connections(), 0u);
  EXPECT_TRUE(server->requests().empty());

  // https to https on another host and a scheme-relative reference are followed as before.
  server->on("*", "/from", [&](const RecordedRequest&) {
    // A scheme-relative reference keeps https from the current URL; only the host changes, so it
    // is followed without the token.
    return Reply::redirect(302, "//localhost:" + std::to_string(server->port()) + "/to");
  });
  server->on("*", "/to", [](const RecordedRequest&) { return Reply::text(200, "ok"); });
  auto followed = post(server->url("/from"), "{}");
  ASSERT_TRUE(followed) << followed.error().text;
  EXPECT_EQ(followed->status, 200);
}

TEST_F(ExchangeTest, FollowsTenRedirectsAndStopsAtTheEleventh) {
  // /r/N redirects to /r/N-1; /r/0 answers.
  server->on("*", "*", [](const RecordedRequest& r) {
    // substr(3) drops "/r/", leaving N.
    int n = std::stoi(r.path.substr(3));
    return n == 0 ? Reply::text(200, "end") : Reply::redirect(302, "/r/" + std::to_string(n - 1));
  });
  // /r/10 takes exactly ten redirects to reach /r/0, which is within the limit.
  auto ten = post(server->url("/r/10"), "{}");
  ASSERT_TRUE(ten) << ten.error().text;
  EXPECT_EQ(ten->status, 200);
  EXPECT_EQ(ten->body, "end");

  // From /r/11, the tenth response points to /r/0 while redirects already equals 10. Exchange
  // stops there, so /r/0 appears in the error text but is never requested.
  auto eleven = post(server->url("/r/11"), "{}");
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().text,
            "Post \"" + server->url("/r/0") + "\": stopped after 10 redirects");
}

TEST_F(ExchangeTest, AnswersThatAreNotFollowedAreReturned) {
  // 300 is not among the followed statuses, and the 302 below has no Location. Both are returned
  // as they are, one request each.
  server->on("*", "/300", [](const RecordedRequest&) {
    return Reply::redirect(300, "/elsewhere");  // a choice, not a redirect to follow
  });
  server->on("*", "/302", [](const RecordedRequest&) { return Reply::text(302, "no location"); });
  for (const char* path : {"/300", "/302"}) {
    auto response = post(server->url(path), "{}");
    ASSERT_TRUE(response) << path;
    // path + 1 skips the slash, so stoi reads the status from the path.
    EXPECT_EQ(response->status, std::stoi(path + 1)) << path;
  }
  EXPECT_EQ(server->requests().size(), 2u);
}

TEST_F(ExchangeTest, OneDeadlineCoversAllHops) {
  // Each hop alone is well inside the bound; together they are not.
  server->on("*", "*", [](const RecordedRequest& r) {
    // Appending "x" makes every answer another redirect, so only the deadline can end the chain.
    Reply reply = Reply::redirect(307, r.path + "x");
    // With 400 ms per hop under a 1 s bound for the whole exchange, the bound passes during the
    // third hop. Allowing up to four recorded requests leaves slack for timing.
    reply.delay = 400ms;
    return reply;
  });
  ExchangeRequest request;
  request.method = "POST";
  request.url = server->url("/h");
  request.body = "{}";
  request.timeout = 1s;
  auto response = exchange(client(), request, 100);
  ASSERT_FALSE(response);
  EXPECT_LE(server->requests().size(), 4u);
}

TEST_F(ExchangeTest, UnusableAddressesFailBeforeSending) {
  // Each address fails without any request reaching the server.
  for (const char* url : {"", "/relative/path", "ftp://host/x", "https://exa mple.com/"}) {
    auto response = post(url, "{}");
    EXPECT_FALSE(response) << url;
  }
  EXPECT_TRUE(server->requests().empty());
}

// Runs each case through postSessionDocument. A 2xx answer succeeds. 300 and the 4xx answers other
// than 408 are final. 408, 429 and 5xx are transient, with retryAfter set only for a seconds
// value.
TEST_F(ExchangeTest, OnlyFailuresTheServerDidNotDecideAreTransient) {
  auto answer = [](int status, std::string retryAfter = "") {
    return [=](const RecordedRequest&) {
      Reply reply = Reply::text(status, "why");
      if (!retryAfter.empty()) reply.headers.emplace_back("Retry-After", retryAfter);
      return reply;
    };
  };
  // Fault::Drop closes the connection without an answer. The client fails, and exchange marks that
  // kUnavailable.
  Reply dropped;
  dropped.fault = Reply::Fault::Drop;
  struct Case {
    std::string name;
    test::Handler handler;
    bool ok;
    bool transient;
    std::optional<std::chrono::seconds> retryAfter;
  };
  const Case cases[] = {
      {"201", answer(201), true, false, {}},
      {"300", answer(300), false, false, {}},
      {"400", answer(400), false, false, {}},
      {"404", answer(404), false, false, {}},
      {"409", answer(409), false, false, {}},
      {"413", answer(413), false, false, {}},
      {"408", answer(408), false, true, {}},
      {"429 with seconds", answer(429, "7"), false, true, 7s},
      {"500", answer(500), false, true, {}},
      {"503 with a date", answer(503, "Wed, 21 Oct 2026 07:28:00 GMT"), false, true, {}},
      {"599", answer(599), false, true, {}},
      {"closed without an answer",
       [=](const RecordedRequest&) { return dropped; },
       false,
       true,
       {}},
      {"eleven redirects",
       [](const RecordedRequest&) { return Reply::redirect(307, "/loop"); },
       false,
       false,
       {}},
  };
  for (const auto& c : cases) {
    // Every case registers its handler on the same path, which the looping redirect case needs:
    // /loop sends it back to /loop until exchange's final "stopped after 10 redirects" refusal.
    server->on("POST", "/loop", c.handler);
    auto posted = postSessionDocument(client(), server->url("/loop"), "tok-1", "{}", "event ");
    ASSERT_EQ(bool(posted), c.ok) << c.name;
    if (c.ok) continue;
    EXPECT_EQ(posted.error().transient(), c.transient) << c.name << ": " << posted.error().text;
    EXPECT_EQ(posted.error().retryAfter, c.retryAfter) << c.name;
  }

  // No server at all: the connection is refused. A bad address is the agent's own refusal.
  std::string gone;
  {
    // The server is destroyed when the block ends. Its URL then names a port where nothing
    // listens, so the connection is refused, no answer comes, and the error is transient.
    test::HttpsServer closed;
    gone = closed.url("/x");
  }
  auto refused = postSessionDocument(client(), gone, "tok-1", "{}", "event ");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().transient()) << refused.error().text;
  // An ftp address fails before anything is sent, so the error stays final.
  auto bad = postSessionDocument(client(), "ftp://host/x", "tok-1", "{}", "event ");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().transient()) << bad.error().text;
}

TEST(ParseRetryAfter, TakesSecondsOnly) {
  struct Case {
    std::string value;
    std::optional<std::chrono::seconds> seconds;
  };
  const Case cases[] = {
      {"0", 0s},
      {"120", 120s},
      {" 5\t", 5s},
      {"99999999999999999999", 86400s},  // capped, not overflowed
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"5 s", std::nullopt},
      {"Fri, 31 Dec 1999 23:59:59 GMT", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRetryAfter(c.value), c.seconds) << c.value;
}

TEST(HttpErrorText, KeepsTheBodyByteForByte) {
  // Prefix, status and body are joined as given. An empty body leaves the trailing ": ", and CR,
  // LF and non-ASCII bytes pass through unchanged.
  EXPECT_EQ(httpErrorText("event ", 500, "boom"), "event HTTP 500: boom");
  EXPECT_EQ(httpErrorText("event ", 500, ""), "event HTTP 500: ");
  EXPECT_EQ(httpErrorText("poll failed: ", 503, " a\r\nb\xff "),
            "poll failed: HTTP 503:  a\r\nb\xff ");
}

}  // namespace
}  // namespace ostrel
