// The agent stopped from outside: every job it was given ends with one completion, the running
// job's processes end with it, and the process exits with status 0.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "tests/e2e/e2e_fixture.h"

namespace ostrel::e2e {
namespace {

bool processGone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

int completedCount(const std::vector<Json>& events) {
  int n = 0;
  for (const auto& e : events) n += e["type"] == "completed" ? 1 : 0;
  return n;
}

TEST_F(AgentE2e, AStopEndsTheRunningJobAndEveryWaitingOneOnceAndExitsZero) {
  auto agent = startEnrolled();
  // The running job leaves a grandchild that would outlive it by a minute.
  std::string running =
      enqueue({.script = "sleep 60 &\necho $! > grandchild.pid\necho started\nwait\necho never\n"});
  ASSERT_TRUE(server->waitFor(60s, [&] { return !server->jobEvents(running).empty(); }))
      << agent->out() << agent->err();
  std::string waiting1 = enqueue({.script = "echo never\n"});
  std::string waiting2 = enqueue({.script = "echo never\n"});
  // All three delivered, and the agent polls again (so it has the third): the other two wait
  // behind the running one.
  ASSERT_TRUE(server->waitFor(60s, [&] {
    int delivered = 0;
    for (const auto& e : exchangesOf(Route::Poll)) delivered += e.status == 200 ? 1 : 0;
    return delivered == 3 && server->heldPolls() > 0;
  }));

  auto status = stopAgent(*agent, "stop with a running job and two waiting").status;
  ASSERT_TRUE(status) << "still running";
  EXPECT_EQ(*status, 0) << agent->out() << agent->err();

  for (const auto& id : {running, waiting1, waiting2}) {
    auto events = server->jobEvents(id);
    ASSERT_FALSE(events.empty()) << id;
    EXPECT_EQ(completedCount(events), 1) << id;
    EXPECT_EQ(events.back()["type"], "completed") << id;
    EXPECT_EQ(events.back()["exit_code"], -1) << id;
    EXPECT_EQ(events.back()["error"], "the agent was stopped") << id;
    if (id != running) {
      EXPECT_EQ(events.size(), 1u) << id << ": it never ran";
    }
  }
  std::ifstream pidFile(path("work/" + running + "/grandchild.pid"));
  int grandchild = 0;
  ASSERT_TRUE(pidFile >> grandchild);
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!processGone(grandchild) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(processGone(grandchild)) << "the running job's grandchild survived the stop";
}

TEST_F(AgentE2e, AnIdleAgentStopsAtOnceOnEitherSignal) {
  for (int signo : {SIGINT, SIGTERM}) {
    auto agent = startEnrolled();
    auto status = stopAgent(*agent, "idle stop on signal " + std::to_string(signo), signo).status;
    ASSERT_TRUE(status) << "still running after signal " << signo;
    EXPECT_EQ(*status, 0) << signo << agent->out() << agent->err();
    EXPECT_EQ(agent->out().find("Polling error"), std::string::npos) << agent->out();
    EXPECT_EQ(agent->err(), "");
  }
}

// Start-up's probes can take minutes on a slow host; a stop while they run ends them and the
// agent, before it enrolls.
TEST_F(AgentE2e, AStopDuringStartUpEndsTheProbesAndExitsZero) {
  const std::string argvLog = path("argv.log");
  extraEnv = {"OSTREL_STANDIN_PS_MODE=hang", "OSTREL_STANDIN_ARGV_LOG=" + argvLog};
  auto agent = start();
  // The first probe has started (and hangs) once the stand-in logged its arguments.
  auto probeStarted = [&] {
    std::error_code error;
    auto size = std::filesystem::file_size(argvLog, error);
    return !error && size > 0;
  };
  auto until = std::chrono::steady_clock::now() + 60s;
  while (!probeStarted()) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "no probe started";
    std::this_thread::sleep_for(10ms);
  }
  auto status = stopAgent(*agent, "stop during start-up").status;
  ASSERT_TRUE(status) << "still running after the stop";
  EXPECT_EQ(*status, 0) << agent->out() << agent->err();
  EXPECT_TRUE(exchangesOf(Route::Enroll).empty());
}

}  // namespace
}  // namespace ostrel::e2e
