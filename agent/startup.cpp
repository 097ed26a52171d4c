#include "agent/startup.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <utility>

#include "agent/check.h"
#include "agent/config.h"
#include "agent/heartbeat.h"
#include "agent/host_description.h"
#include "agent/options.h"
#include "agent/settle.h"
#include "base/constants.h"
#include "base/task.h"
#include "base/text.h"
#include "platform/console.h"
#include "platform/event_log.h"
#include "platform/fs.h"
#include "platform/host.h"
#include "platform/http.h"
#include "platform/service.h"
#include "platform/stop_requests.h"
#include "platform/wow64.h"
#include "protocol/enroll.h"
#include "protocol/poll.h"

namespace ostrel {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// A service's log: the file in its work directory, opened only through the held directory that
// passed the check. The reason there is none otherwise.
std::optional<Error> openServiceLog(const Result<platform::HeldDirectory>& checked) {
  if (!checked) return Error{"unsafe work directory: " + checked.error().text};
  if (!checked->held()) return Error{"the work directory " + checked->path() + " is missing"};
  if (auto logged = platform::logConsoleOutput(*checked, kLogFileName, kLogLimit); !logged) {
    return logged.error();
  }
  return std::nullopt;
}

// A start-up failure: its text on standard error, exit status 1 (a service's exit code). A
// service says it in its log when its work directory passed the check (`checked`), and in the
// Application event log when it has no safe log: a directory that failed the check is never
// written to.
int startupFailure(const Error& error, const RunContext& run,
                   const Result<platform::HeldDirectory>& checked) {
  if (run.service) {
    if (std::optional<Error> noLog = openServiceLog(checked)) {
      std::string event = error.text;
      if (noLog->text != error.text) event += "\n\nNo log was written: " + noLog->text;
      platform::reportToEventLog(event);
    }
  }
  platform::writeStderr(text::consoleText(error.text) + "\n");
  return 1;
}

// The same, for a failure before the work directory was checked: a service checks it now.
int startupFailure(const Error& error, const RunContext& run, const std::string& workDir) {
  if (!run.service) return startupFailure(error, run, platform::HeldDirectory());
  return startupFailure(error, run, platform::holdPrivateDirectory(workDir));
}

// After the poll loop has ended on the stop: nothing more is admitted, every waiting job is
// completed as stopped, the running job ends through its own stop, the heartbeat task ends, all
// within the stop's bounds.
int stopAgent(Agent& agent, const RunContext& run, std::stop_source& cutoff, SteadyTime stoppedAt,
              const StopBounds& bounds, std::optional<std::thread>& heartbeat) {
  platform::writeStdout("Stopping\n");
  // From now on no report waits between tries: each gets its one try, the completions first.
  agent.reporter.stopping(stoppedAt + bounds.lines);
  // The watchdog gives the reports still under way up at the report bound, and ends the process
  // at the exit bound if something still holds it up.
  std::stop_source finished;
  Result<std::thread> watchdog =
      startThread([&run, &cutoff, stoppedAt, bounds, done = finished.get_token()] {
        if (!systemClock().sleepUntil(stoppedAt + bounds.reports, done)) return;
        cutoff.request_stop();
        if (!systemClock().sleepUntil(stoppedAt + bounds.exit, done)) return;
        endStoppedProcess(run);
      });
  agent.queue.stop();
  // The running job's completion, then the queued ones (the waiting jobs').
  auto reported = [&agent](SteadyTime until) {
    return agent.queue.waitUntilStopped(until) && agent.reporter.drain(until);
  };
  if (!watchdog) {
    // Without a watchdog this task keeps the same bounds.
    platform::writeStdout("Could not start the stop's watchdog: " + watchdog.error().text + "\n");
    if (!reported(stoppedAt + bounds.reports)) cutoff.request_stop();
    if (!reported(stoppedAt + bounds.exit)) endStoppedProcess(run);
  }
  (void)agent.queue.waitUntilStopped(SteadyTime::max());
  (void)agent.reporter.drain(SteadyTime::max());
  if (heartbeat) heartbeat->join();
  finished.request_stop();
  if (watchdog) watchdog->join();
  return 0;
}

}  // namespace

StopBounds stopBoundsFor(std::optional<std::chrono::milliseconds> allowed) {
  StopBounds usual;
  if (!allowed || *allowed * 85 / 100 >= usual.exit) return usual;
  return StopBounds{*allowed * 40 / 100, *allowed * 70 / 100, *allowed * 85 / 100};
}

void endStoppedProcess(const RunContext& run) {
  platform::writeStdout("Stopped, with tasks still running\n");
  if (run.ending) run.ending();
  platform::flushConsole();
  std::_Exit(0);
}

std::string bannerText(const Agent& agent) {
  // The session id and the expiry are the server's texts.
  return "Nuvik Ostrel Agent " + std::string(kAgentVersion) +
         "\nSession: " + text::consoleText(agent.session.enrollment.SessionID) +
         "\nMode: " + agent.cfg.Mode +
         "\nExpires: " + text::consoleText(agent.session.enrollment.ExpiresAt) + "\n";
}

void runPollLoop(const std::function<Result<void>()>& poll, std::chrono::seconds reconnect,
                 const std::function<bool(std::chrono::seconds)>& pause,
                 const std::function<void(const std::string&)>& print, std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto polled = poll();
    if (polled) continue;
    if (stop.stop_requested()) return;  // given up by the stop: nothing went wrong
    print("Polling error: " + text::consoleText(polled.error().text) + "\n");
    if (!pause(reconnect)) return;
  }
}

int runAgent(const std::vector<std::string>& args, RunContext& run) {
  // A service learns where its log goes from the configuration: until then its lines wait.
  if (run.service) platform::holdConsoleOutput();
  auto options = parseOptions(args);
  if (!options) {
    if (run.service) {
      return startupFailure(Error{options.error().message}, run,
                            configuredWorkDir(options.error().config));
    }
    platform::writeStderr(options.error().message);
    return options.error().status;
  }
  if (options->check && !run.service) {
    return runCheck(*options, [](const std::string& line) { platform::writeStdout(line); });
  }
  auto loaded = loadConfig(options->config);
  if (!loaded) return startupFailure(loaded.error(), run, configuredWorkDir(options->config));
  std::string workDir = loaded->WorkDir;
  // A service has no console to ask on.
  auto prompt = run.service ? std::function<std::string()>([] { return std::string(); })
                            : std::function<std::string()>(promptEnrollmentToken);
  auto settled = settleConfig(std::move(*loaded), *options,
                              platform::getEnv("OSTREL_ENROLLMENT_TOKEN"), prompt);
  if (!settled) return startupFailure(settled.error(), run, workDir);
  if (std::optional<std::string> refusal = platform::workDirectoryRefusal(workDir)) {
    return startupFailure(Error{*refusal}, run, workDir);
  }
  // The work directory holds what the agent runs: nobody else may own it or write to it. It is
  // held open from now on, so it stays the directory that was checked.
  auto held = platform::holdPrivateDirectory(workDir);
  if (!held) {
    return startupFailure(Error{"unsafe work directory: " + held.error().text}, run, held);
  }
  if (run.service) {
    if (std::optional<Error> noLog = openServiceLog(held)) {
      // No console and no safe log: the event log says why, the exit code that it failed.
      platform::reportToEventLog("The agent could not start: " + noLog->text);
      return 1;
    }
  }
  platform::HeldDirectory heldWorkDir = std::move(*held);

  // Stops from the console's user (a service's come from its manager). Made before any other
  // task starts, so that on POSIX the signals reach only the listener.
  std::optional<platform::StopListener> listener;
  // What the console's request allows (closing it: seconds), in milliseconds; 0: no limit.
  std::atomic<std::int64_t> allowedMs{0};
  if (!run.service) {
    listener.emplace([&stop = run.stop, &allowedMs](const platform::StopRequest& request) {
      if (request.allowed && allowedMs == 0) allowedMs = request.allowed->count();
      stop.request_stop();
    });
    if (listener->error()) {
      platform::writeStdout("Stop requests are not handled: " + listener->error()->text + "\n");
    }
  }
  std::atomic<SteadyTime> stoppedAt{SteadyTime::max()};
  std::stop_callback noteStop(run.stop.get_token(),
                              [&stoppedAt] { stoppedAt = std::chrono::steady_clock::now(); });
  if (run.configured) run.configured();

  std::stop_source cutoff;
  platform::HttpClient client(run.service ? platform::ProxyOrder::Service
                                          : platform::ProxyOrder::Console);
  Agent agent(std::move(*settled), client, run.stop.get_token(), cutoff.get_token());
  agent.jobs.HeldWorkDir = &heldWorkDir;

  HostDescription host = describeHost(agent.cfg, heldWorkDir.repaired(), run.stop.get_token());
  if (run.stop.stop_requested()) return 0;
  if (auto enrolled =
          enroll(agent.session, agent.cfg.EnrollmentToken, agent.cfg.Mode, std::move(host));
      !enrolled) {
    if (run.stop.stop_requested()) return 0;
    platform::writeStderr(text::consoleText(enrolled.error().text) + "\n");
    return 1;
  }
  agent.jobs.sessionId = agent.session.enrollment.SessionID;
  platform::writeStdout(bannerText(agent));
  // The proxy in use, once after the banner and again whenever it changes; nothing when direct.
  client.watchProxy(
      [](const platform::ProxyUse& use) { platform::writeStdout(platform::proxyLine(use)); });

  std::optional<std::thread> heartbeat;
  if (Result<std::thread> started = startThread([&agent] { heartbeatLoop(agent); }); started) {
    heartbeat = std::move(*started);
  } else {
    // Polling and jobs go on without heartbeats.
    platform::writeStdout(
        "Heartbeat error: could not start the heartbeat task: " + started.error().text + "\n");
  }

  const std::stop_token stop = run.stop.get_token();
  runPollLoop(
      [&agent] {
        return pollOnce(agent.session, [&agent](Job job) { agent.queue.submit(std::move(job)); });
      },
      std::chrono::seconds(agent.cfg.ReconnectSeconds),
      [&stop](std::chrono::seconds pause) {
        return systemClock().sleepUntil(systemClock().now() + pause, stop);
      },
      [](const std::string& line) { platform::writeStdout(line); }, stop);

  SteadyTime at = stoppedAt.load();
  std::optional<std::chrono::milliseconds> allowed;
  if (std::int64_t ms = allowedMs.load(); ms > 0) allowed = std::chrono::milliseconds(ms);
  return stopAgent(agent, run, cutoff,
                   at == SteadyTime::max() ? std::chrono::steady_clock::now() : at,
                   stopBoundsFor(allowed), heartbeat);
}

int runProgram(const std::vector<std::string>& args) {
  std::stop_source stop;
  auto service = platform::runAsService(
      [&](platform::ServiceStatus& status) {
        RunContext run{stop, true, [&status] { status.running(); },
                       [&status] { status.stopped(0); }};
        return runAgent(args, run);
      },
      [&stop] { stop.request_stop(); });
  if (!service) {
    platform::writeStderr(service.error().text + "\n");
    return 1;
  }
  if (*service) return **service;
  RunContext run{stop, false, {}, {}};
  return runAgent(args, run);
}

}  // namespace ostrel
