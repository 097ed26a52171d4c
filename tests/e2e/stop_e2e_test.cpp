// The agent stopped from outside: every job it was given ends with one completion, the running
// job's processes end with it, and the process exits with status 0.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <string>

#include "tests/e2e/e2e_fixture.h"

namespace ostrel::e2e {
namespace {

TEST_F(AgentE2e, AnIdleAgentStopsAtOnceOnEitherSignal) {
  for (int signo : {SIGINT, SIGTERM}) {
    auto agent = startEnrolled();
    auto asked = std::chrono::steady_clock::now();
    agent->signal(signo);
    auto status = agent->waitExit(60s);
    auto took = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(status) << "still running after signal " << signo;
    EXPECT_EQ(*status, 0) << signo << agent->out() << agent->err();
    EXPECT_EQ(agent->out().find("Polling error"), std::string::npos) << agent->out();
    EXPECT_EQ(agent->err(), "");
    std::cout << "idle stop on signal " << signo << " took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  }
}

}  // namespace
}  // namespace ostrel::e2e
