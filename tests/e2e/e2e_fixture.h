// The end-to-end fixture: a development server in-process on a random port with a temporary
// data directory, and the built agent started against it with a controlled environment (the
// stand-ins first on PATH, the server's CA as the only trusted one, a temporary HOME, work
// directory and current directory).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devserver/dev_server.h"
#include "tests/e2e/agent_process.h"
#include "tests/support/temp_dir.h"

namespace ostrel::e2e {

using devserver::DevServer;
using devserver::Exchange;
using devserver::HttpReply;
using devserver::JobSpec;
using devserver::Json;
using devserver::Route;
using namespace std::chrono_literals;

inline constexpr const char* kToken = "e2e-token";

class AgentE2e : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The configuration written to agent.json in the agent's current directory.
  Json config;
  // Environment beyond the fixed part; "NAME=value".
  std::vector<std::string> extraEnv;
  bool tokenInEnvironment = true;

  std::unique_ptr<AgentProcess> start(std::vector<std::string> args = {},
                                      std::optional<std::string> stdinText = std::nullopt);
  // Starts the agent and waits for its banner and its first held poll.
  std::unique_ptr<AgentProcess> startEnrolled();

  std::string enqueue(JobSpec job);
  // The job's events in arrival order, once its completed event is there.
  std::vector<Json> finishedJob(const std::string& jobId);
  std::vector<Exchange> exchangesOf(Route route) const;

  std::string path(const std::string& rel) const { return dir.path() + "/" + rel; }

  TempDir dir;
  std::unique_ptr<DevServer> server;
};

// How a stop went: the exit status (none when the agent was still running a minute after the
// signal) and the seconds from the signal to the exit.
struct Stopped {
  std::optional<int> status;
  double seconds = 0;
};

// Sends the agent `signo`, waits up to a minute for it to end, and prints "<what> took N s" in
// the test's output, so that a run shows how close each stop came to its bound.
Stopped stopAgent(AgentProcess& agent, const std::string& what, int signo = SIGTERM);

}  // namespace ostrel::e2e
