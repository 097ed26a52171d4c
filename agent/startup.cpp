#include "agent/startup.h"

#include <cstdlib>
#include <thread>
#include <utility>

#include "agent/config.h"
#include "agent/heartbeat.h"
#include "agent/host_description.h"
#include "agent/options.h"
#include "agent/settle.h"
#include "base/constants.h"
#include "base/task.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/host.h"
#include "platform/http.h"
#include "protocol/enroll.h"
#include "protocol/poll.h"

namespace ostrel {
namespace {

template <typename T>
T valueOrFatal(Result<T> result) {
  if (!result) fatal(result.error());
  return std::move(*result);
}

}  // namespace

void fatal(const Error& error) {
  platform::writeStderr(error.text + "\n");
  std::_Exit(1);
}

void fatalIf(const std::optional<Error>& error) {
  if (error) fatal(*error);
}

std::string bannerText(const Agent& agent) {
  return "Nuvik Ostrel Agent " + std::string(kAgentVersion) +
         "\nSession: " + agent.session.enrollment.SessionID + "\nMode: " + agent.cfg.Mode +
         "\nExpires: " + agent.session.enrollment.ExpiresAt + "\n";
}

void runPollLoop(const std::function<Result<void>()>& poll, std::chrono::seconds reconnect,
                 const std::function<void(std::chrono::seconds)>& pause,
                 const std::function<void(const std::string&)>& print,
                 const std::function<bool()>& keepGoing) {
  while (keepGoing()) {
    auto polled = poll();
    if (!polled) {
      print("Polling error: " + polled.error().text + "\n");
      pause(reconnect);
    }
  }
}

int runAgent(const std::vector<std::string>& args) {
  auto options = parseOptions(args);
  if (!options) {
    platform::writeStderr(options.error().message);
    return options.error().status;
  }
  Config cfg = valueOrFatal(loadConfig(options->config));
  cfg = valueOrFatal(settleConfig(std::move(cfg), *options,
                                  platform::getEnv("OSTREL_ENROLLMENT_TOKEN"),
                                  promptEnrollmentToken));
  // The work directory holds what the agent runs: nobody else may own it or write to it. It is
  // held open from now on, so it stays the directory that was checked.
  auto held = platform::holdPrivateDirectory(cfg.WorkDir);
  if (!held) fatal(Error{"unsafe work directory: " + held.error().text});

  // The agent, its client and its work directory live until the process ends; nothing ever
  // destroys them, so the tasks that share them by reference can never outlive them.
  static platform::HttpClient client;
  static platform::HeldDirectory workDir = std::move(*held);
  static Agent agent(std::move(cfg), client);
  agent.jobs.HeldWorkDir = &workDir;

  if (auto enrolled = enroll(agent.session, agent.cfg.EnrollmentToken, agent.cfg.Mode,
                             describeHost(agent.cfg, workDir.repaired()));
      !enrolled) {
    fatal(enrolled.error());
  }
  agent.jobs.sessionId = agent.session.enrollment.SessionID;
  platform::writeStdout(bannerText(agent));

  if (Result<std::thread> heartbeat = startThread([] { heartbeatLoop(agent); }); heartbeat) {
    heartbeat->detach();
  } else {
    // Polling and jobs go on without heartbeats.
    platform::writeStdout(
        "Heartbeat error: could not start the heartbeat task: " + heartbeat.error().text + "\n");
  }

  runPollLoop(
      [] { return pollOnce(agent.session, [](Job job) { agent.queue.submit(std::move(job)); }); },
      std::chrono::seconds(agent.cfg.ReconnectSeconds),
      [](std::chrono::seconds pause) { std::this_thread::sleep_for(pause); },
      [](const std::string& line) { platform::writeStdout(line); }, [] { return true; });
  return 0;
}

}  // namespace ostrel
