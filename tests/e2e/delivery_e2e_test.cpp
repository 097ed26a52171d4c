// The stop and the delivery bounds of the built agent against a server that fails or is slow:
// every report gets its try within the stop's bound, a turned-away job never holds up the poll
// loop, and a job's deadline bounds its report however slowly the server takes its output.
#include <signal.h>

#include <chrono>
#include <iostream>
#include <string>

#include "tests/e2e/e2e_fixture.h"

namespace ostrel::e2e {
namespace {

using Clock = std::chrono::steady_clock;

bool isOutput(const devserver::HttpRequest& r, const std::string& chunk) {
  return r.body.find(R"("type":"output")") != std::string::npos &&
         r.body.find(chunk) != std::string::npos;
}

bool isCompletionOf(const devserver::HttpRequest& r, const std::string& jobId) {
  return r.body.find(R"("type":"completed")") != std::string::npos &&
         r.body.find("\"" + jobId + "\"") != std::string::npos;
}

double secondsSince(Clock::time_point at) {
  return std::chrono::duration<double>(Clock::now() - at).count();
}

// A line answered 503 with Retry-After: 30 a second before the stop is tried again at
// once after it, and the completion gets its real try: both arrive, well before the cutoff.
TEST_F(AgentE2e, AStopTriesAReportInItsRetryPauseAtOnceAndTheCompletionArrives) {
  auto agent = startEnrolled();
  server->injectFault(Route::Events,
                      {.status = 503, .body = "busy", .headers = {{"Retry-After", "30"}}}, 1,
                      [](const devserver::HttpRequest& r) { return isOutput(r, "one\\n"); });
  std::string id = enqueue({.script = "echo one\nsleep 60\n"});
  ASSERT_TRUE(server->waitFor(60s, [&] {
    for (const auto& e : exchangesOf(Route::Events)) {
      if (e.status == 503) return true;
    }
    return false;
  })) << agent->out();
  std::this_thread::sleep_for(1s);
  auto [status, took] = stopAgent(*agent, "stop with a line in its retry pause");
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_LT(took, 6.0) << "waited for the retry pause or the cutoff";
  EXPECT_EQ(agent->out().find("Could not report job completion"), std::string::npos)
      << agent->out();
  auto events = server->jobEvents(id);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front()["chunk"], "one\n");
  EXPECT_EQ(events.back()["type"], "completed");
  EXPECT_EQ(events.back()["error"], "the agent was stopped");
}

// After three seconds of 503 answers the back-off pauses outlast the stop's
// bound; the server is back at the stop, and every report still arrives.
TEST_F(AgentE2e, AStopAfterAnOutageTriesEveryReportOnceMore) {
  auto agent = startEnrolled();
  server->injectFault(Route::Events, {.status = 503, .body = "down"}, 1000000,
                      [](const devserver::HttpRequest& r) {
                        return r.body.find(R"("type":"heartbeat")") == std::string::npos;
                      });
  std::string id = enqueue({.script = "echo one\necho two\nsleep 60\n"});
  ASSERT_TRUE(server->waitFor(60s, [&] { return exchangesOf(Route::Events).size() >= 2; }));
  std::this_thread::sleep_for(3s);
  server->clearFaults();
  auto [status, took] = stopAgent(*agent, "stop after an outage");
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_LT(took, 6.0);
  auto events = server->jobEvents(id);
  ASSERT_EQ(events.size(), 3u) << agent->out();
  EXPECT_EQ(events[0]["chunk"], "one\n");
  EXPECT_EQ(events[1]["chunk"], "two\n");
  EXPECT_EQ(events[2]["type"], "completed");
}

// With the waiting queue full, the completion of a job turned away is sent off the poll
// loop: polls go on while the server refuses it (503), and a stop is seen at once.
TEST_F(AgentE2e, ATurnedAwayJobNeverHoldsUpThePollLoopOrTheStop) {
  auto agent = startEnrolled();
  std::string running = enqueue({.script = "echo started\nsleep 60\n"});
  ASSERT_TRUE(server->waitFor(60s, [&] { return !server->jobEvents(running).empty(); }));
  for (int i = 0; i < 64; ++i) (void)enqueue({.script = "echo waited\n"});
  std::string refused = enqueue({.id = "turned-away", .script = "echo never\n"});
  server->injectFault(Route::Events, {.status = 503, .body = "down"}, 1000000,
                      [&](const devserver::HttpRequest& r) { return isCompletionOf(r, refused); });
  ASSERT_TRUE(server->waitFor(120s, [&] {
    for (const auto& e : exchangesOf(Route::Events)) {
      if (isCompletionOf(e.request, refused)) return true;
    }
    return false;
  })) << "the turned-away job's completion was never tried";
  // The poll loop goes on: a job enqueued now is delivered (and turned away too: the queue is
  // still full) while the first refusal is still being retried.
  std::string later = enqueue({.id = "later", .script = "echo later\n"});
  ASSERT_TRUE(server->waitFor(60s, [&] {
    for (const auto& e : exchangesOf(Route::Poll)) {
      if (e.status == 200 && e.replyBody.find("\"later\"") != std::string::npos) return true;
    }
    return false;
  })) << "no poll was made while the refusal was retried";

  auto [status, took] = stopAgent(*agent, "stop with a refusal being retried");
  ASSERT_TRUE(status) << "still running after the stop";
  EXPECT_EQ(*status, 0);
  EXPECT_LT(took, 10.5);
  // Every waiting job's completion arrived (they went first at the stop).
  EXPECT_EQ(server->jobEvents(running).back()["type"], "completed");
  EXPECT_NE(agent->out().find("Could not report job completion"), std::string::npos)
      << "the refused completion is given up at the stop, and says so";
}

// A job whose output meets a server that takes 100 ms for each post is reported within
// seconds of its deadline: the reader's wait for room ends at the cut-off (one line of control
// bytes escapes to some 6 MB), and what is still queued is dropped and counted.
TEST_F(AgentE2e, TheDeadlineBoundsTheJobWhateverTheServersSpeed) {
  auto agent = startEnrolled();
  server->injectFault(Route::Events, {.status = devserver::kRouteAnswer, .delay = 100ms}, 1000000,
                      [](const devserver::HttpRequest& r) {
                        return r.body.find(R"("type":"output")") != std::string::npos;
                      });
  auto started = Clock::now();
  std::string id = enqueue({.script = "seq 1 200000\n"
                                      "head -c 1000000 /dev/zero | tr '\\000' '\\001'\n"
                                      "echo\n"
                                      "seq 1 200000\n"
                                      "sleep 60\n",
                            .timeoutSeconds = 3});
  auto completed = server->waitForCompleted(id, 120s);
  const double took = secondsSince(started);
  ASSERT_TRUE(completed) << agent->out();
  std::cout << "a job with a 3 s deadline against a slow server was reported after " << took
            << " s\n";
  EXPECT_EQ((*completed)["exit_code"], -2);
  EXPECT_LT(took, 20.0) << "the completion waited for the server's pace";
  bool counted = false;
  for (const auto& e : server->jobEvents(id)) {
    if (e["type"] == "output" && e["stream"] == "stderr" &&
        e["chunk"].get<std::string>().find("lines dropped: ") != std::string::npos) {
      counted = true;
    }
  }
  EXPECT_TRUE(counted) << "the dropped lines are counted in a notice";
  EXPECT_FALSE(agent->waitExit(0ms));
}

// A second delivery of the running job's id is another run: at the stop each of the two
// gets its own completion, and the running one's output goes first.
TEST_F(AgentE2e, TwoDeliveriesOfOneIdAreReportedApart) {
  auto agent = startEnrolled();
  std::string id = enqueue({.id = "twice", .script = "echo first\nsleep 60\n"});
  ASSERT_TRUE(server->waitFor(60s, [&] { return !server->jobEvents(id).empty(); }));
  (void)enqueue({.id = "twice", .script = "echo second\n"});
  ASSERT_TRUE(server->waitFor(60s, [&] {
    int delivered = 0;
    for (const auto& e : exchangesOf(Route::Poll)) delivered += e.status == 200 ? 1 : 0;
    return delivered == 2 && server->heldPolls() > 0;
  }));
  auto status = stopAgent(*agent, "stop with two deliveries of one id").status;
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << agent->err();
  int completions = 0;
  for (const auto& e : server->jobEvents(id)) {
    if (e["type"] == "completed") {
      ++completions;
      EXPECT_EQ(e["error"], "the agent was stopped");
    } else {
      EXPECT_EQ(e["chunk"], "first\n");
    }
  }
  EXPECT_EQ(completions, 2);
  EXPECT_EQ(agent->out().find("Could not report job completion"), std::string::npos)
      << agent->out();
}

}  // namespace
}  // namespace ostrel::e2e
