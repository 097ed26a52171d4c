#include "agent/startup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/stop_requests.h"
#include "tests/support/temp_dir.h"

namespace ostrel {
namespace {

TEST(Banner, FourLinesWithVersionSessionModeAndExpiry) {
  platform::HttpClient client;
  struct Case {
    std::string session;
    std::string mode;
    std::string expires;
    std::string banner;
  };
  const Case cases[] = {
      {"s-1", "installed-service", "2030-01-01T00:00:00Z",
       "Nuvik Ostrel Agent 0.3.0\nSession: s-1\nMode: installed-service\n"
       "Expires: 2030-01-01T00:00:00Z\n"},
      {"s-2", "", "", "Nuvik Ostrel Agent 0.3.0\nSession: s-2\nMode: \nExpires: \n"},
      // The server's texts as console text: no control characters, at most 4 KiB.
      {"s\r\n3", "m", "soon\x1b[2J" + std::string(5000, 'x'),
       "Nuvik Ostrel Agent 0.3.0\nSession: s??3\nMode: m\nExpires: soon?[2J" +
           std::string(4096 - 8, 'x') + "\u2026 (5008 bytes)\n"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Mode = c.mode;
    Agent agent(cfg, client);
    agent.session.enrollment.SessionID = c.session;
    agent.session.enrollment.ExpiresAt = c.expires;
    EXPECT_EQ(bannerText(agent), c.banner);
  }
}

TEST(PollLoop, PausesOnlyAfterAFailedPoll) {
  // Outcomes of successive polls: "" for success, else the error text.
  const std::vector<std::string> outcomes = {
      "",
      "",
      "connection refused",
      "",
      "poll failed: HTTP 500: x",
      "poll failed: HTTP 503: a\r\nb" + std::string(12 << 20, 'c'),
      "given up by the stop"};
  std::vector<std::string> events;
  std::size_t next = 0;
  std::stop_source stop;
  runPollLoop(
      [&]() -> Result<void> {
        const std::string& outcome = outcomes[next++];
        events.push_back("poll");
        if (next == outcomes.size()) stop.request_stop();
        if (outcome.empty()) return {};
        return fail(outcome);
      },
      std::chrono::seconds(7),
      [&](std::chrono::seconds pause) {
        events.push_back("pause " + std::to_string(pause.count()));
        return true;
      },
      [&](const std::string& line) { events.push_back("print " + line); }, stop.get_token());
  // The last poll failed because the stop gave it up: nothing printed, no pause.
  EXPECT_EQ(events, (std::vector<std::string>{
                        "poll", "poll", "poll", "print Polling error: connection refused\n",
                        "pause 7", "poll", "poll",
                        "print Polling error: poll failed: HTTP 500: x\n", "pause 7", "poll",
                        "print Polling error: poll failed: HTTP 503: a??b" +
                            std::string(4096 - 27, 'c') + "\u2026 (12582939 bytes)\n",
                        "pause 7", "poll"}));
}

// A stop whose request leaves only seconds (closing the console: about 5 s) fits its bounds into
// them; any other keeps the usual ones.
TEST(StopBounds, FitTheTimeTheRequestAllows) {
  using std::chrono::milliseconds;
  const StopBounds usual{kStopLinesBound, kStopReportBound, kStopExitBound};
  EXPECT_EQ(stopBoundsFor(std::nullopt), usual);
  EXPECT_EQ(stopBoundsFor(milliseconds(60000)), usual);
  const StopBounds closing = stopBoundsFor(platform::kConsoleCloseTime);
  EXPECT_EQ(closing, (StopBounds{milliseconds(2000), milliseconds(3500), milliseconds(4250)}));
  EXPECT_LT(closing.exit, platform::kConsoleCloseTime);
  EXPECT_LT(closing.lines, closing.reports);
  EXPECT_LT(closing.reports, closing.exit);
}

// A service that cannot start says why in the log of the work directory its configuration names,
// even when the configuration or the command line itself is what failed; the directory is made
// private first. Nothing is sent anywhere: every case fails before enrolling.
TEST(ServiceStartupFailure, IsLoggedInTheConfiguredWorkDirectory) {
  TempDir dir;
  const std::string config = dir.file("agent.json");
  struct Case {
    std::string name;
    std::string configText;
    std::vector<std::string> args;
    std::string logged;  // the start of agent.log in dir\work
  };
  const std::string workDir = "\"work_dir\": \"" + [&] {
    std::string escaped;
    for (char c : dir.file("work")) {
      if (c == '\\') escaped += '\\';
      escaped += c;
    }
    return escaped;
  }() + "\"";
  const Case cases[] = {
      {"a value of the wrong type elsewhere in the file",
       "{\"server_url\": \"https://127.0.0.1:1\", \"reconnect_seconds\": \"5\", " + workDir + "}",
       {"-config", config},
       "json: cannot decode "},
      {"a bad option after -config",
       "{\"server_url\": \"https://127.0.0.1:1\", " + workDir + "}",
       {"-config", config, "-bogus", "x"},
       "flag provided but not defined: -bogus"},
      {"no token",
       "{\"server_url\": \"https://127.0.0.1:1\", " + workDir + "}",
       {"-config", config, "-enrollment-token", ""},
       "enrollment token is required\n"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(platform::writeFile(config, c.configText));
    (void)platform::removeAll(dir.file("work"));
    std::stop_source stop;
    RunContext run{stop, true, {}, {}};
    EXPECT_EQ(runAgent(c.args, run), 1) << c.name;
    platform::endConsoleLog();
    auto log = platform::readFile(dir.file("work/agent.log"));
    ASSERT_TRUE(log) << c.name << ": " << log.error().text;
    EXPECT_TRUE(log->starts_with(c.logged)) << c.name << ": " << *log;
  }
}

// The backstop of a stop still ends the process with status 0, and lets a service report STOPPED
// first.
TEST(EndStoppedProcessDeathTest, CallsEndingThenExitsWithStatusZero) {
  std::stop_source stop;
  RunContext run{stop, true, {}, [] { platform::writeStderr("reported STOPPED\n"); }};
  EXPECT_EXIT(endStoppedProcess(run), ::testing::ExitedWithCode(0), "^reported STOPPED\n$");
}

}  // namespace
}  // namespace ostrel
