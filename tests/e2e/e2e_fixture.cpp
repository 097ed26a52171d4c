#include "tests/e2e/e2e_fixture.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "devserver/data_dir.h"
#include "tests/support/standins.h"

namespace ostrel::e2e {

void AgentE2e::SetUp() {
  DevServer::Options opt;
  opt.dataDir = path("server");
  opt.hold = 1s;
  opt.tokens = {kToken};
  auto started = DevServer::start(opt);
  ASSERT_TRUE(started) << started.error().text;
  server = std::move(*started);
  ASSERT_TRUE(devserver::makeDirectories(path("run")));
  ASSERT_TRUE(devserver::makeDirectories(path("home")));
  config = {{"server_url", server->url()},
            {"work_dir", path("work")},
            {"heartbeat_seconds", 10},
            {"reconnect_seconds", 1}};
}

void AgentE2e::TearDown() {
  if (server) server->stop();
}

Stopped stopAgent(AgentProcess& agent, const std::string& what, int signo) {
  auto asked = std::chrono::steady_clock::now();
  agent.signal(signo);
  Stopped stopped;
  stopped.status = agent.waitExit(60s);
  stopped.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  std::cout << what << " took " << stopped.seconds << " s\n";
  return stopped;
}

std::unique_ptr<AgentProcess> AgentE2e::start(std::vector<std::string> args,
                                              std::optional<std::string> stdinText) {
  std::ofstream(path("run/agent.json"), std::ios::binary | std::ios::trunc) << config.dump();
  AgentProcess::Options opt;
  opt.args = std::move(args);
  opt.cwd = path("run");
  opt.stdinText = std::move(stdinText);
  opt.env = {"PATH=" + standins::standinsDir() + ":/usr/local/bin:/usr/bin:/bin",
             "HOME=" + path("home"), "SSL_CERT_FILE=" + server->caFile(), "TMPDIR=" + path("run")};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) opt.env.push_back(std::string(name) + "=" + v);
  }
  if (tokenInEnvironment) opt.env.push_back(std::string("OSTREL_ENROLLMENT_TOKEN=") + kToken);
  for (const auto& e : extraEnv) opt.env.push_back(e);
  auto agent = std::make_unique<AgentProcess>(opt);
  EXPECT_TRUE(agent->started());
  return agent;
}

std::unique_ptr<AgentProcess> AgentE2e::startEnrolled() {
  auto agent = start();
  EXPECT_TRUE(agent->waitForStdout("Expires: ", 120s)) << agent->out() << agent->err();
  EXPECT_TRUE(server->waitFor(60s, [&] { return server->heldPolls() > 0; }));
  return agent;
}

std::string AgentE2e::enqueue(JobSpec job) {
  auto id = server->enqueue(std::move(job));
  EXPECT_TRUE(id) << id.error().text;
  return id.value_or("");
}

std::vector<Json> AgentE2e::finishedJob(const std::string& jobId) {
  auto completed = server->waitForCompleted(jobId, 120s);
  EXPECT_TRUE(completed) << "job " << jobId << " did not complete";
  return server->jobEvents(jobId);
}

std::vector<Exchange> AgentE2e::exchangesOf(Route route) const {
  std::vector<Exchange> out;
  for (auto& e : server->exchanges()) {
    if (e.route == route) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace ostrel::e2e
