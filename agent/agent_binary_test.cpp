// The built agent program run as a child process: what it prints and its exit status before it
// ever reaches a server.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/options.h"
#include "platform/fs.h"
#include "platform/host.h"
#include "platform/process.h"
#include "tests/support/https_server.h"
#include "tests/support/proxy_recorder.h"
#include "tests/support/standins.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace ostrel {
namespace {

struct Outcome {
  std::uint32_t status = 0;
  std::string out;
  std::string err;
};

std::string readAll(platform::PipeReader& pipe) {
  std::string all;
  char buffer[4096];
  for (;;) {
    auto n = pipe.read(buffer, sizeof buffer);
    if (!n || *n == 0) return all;
    all.append(buffer, *n);
  }
}

class AgentBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (standins::isWindowsBuild()) GTEST_SKIP() << "runs the Linux program";
    auto binary = platform::getEnv("OSTREL_BINARY_DIR");
    if (!binary) GTEST_SKIP() << "OSTREL_BINARY_DIR is set by CTest";
    programDir_ = *binary + "/agent";
    ASSERT_TRUE(platform::statPath(programDir_ + "/ostrel-agent").has_value())
        << "build the ostrel-agent target first";
  }

  // Runs ostrel-agent in the temporary directory with the stand-ins and the program's directory
  // on PATH and without OSTREL_ENROLLMENT_TOKEN. Standard input is the null device.
  Outcome run(const std::vector<std::string>& args) {
    std::vector<std::string> env;
    for (const auto& entry : platform::environment()) {
      if (entry.starts_with("PATH=") || entry.starts_with("OSTREL_ENROLLMENT_TOKEN=")) continue;
      env.push_back(entry);
    }
    auto path = platform::getEnv("PATH");
    env.push_back("PATH=" + programDir_ + ":" + standins::standinsDir() + ":" + path.value_or(""));
    standins::ScopedPath onPath(programDir_);  // the program is looked up on the agent's PATH
    auto child = platform::spawn({"ostrel-agent", args, dir_.path(), env});
    EXPECT_TRUE(child.has_value()) << child.error().text;
    Outcome outcome;
    if (!child) return outcome;
    outcome.out = readAll((*child)->stdoutPipe());
    outcome.err = readAll((*child)->stderrPipe());
    auto status = (*child)->waitUntil(std::chrono::steady_clock::now() + std::chrono::minutes(2));
    EXPECT_TRUE(status.has_value() && status->has_value());
    if (status && *status) outcome.status = **status;
    return outcome;
  }

  std::string writeConfig(std::string_view json) {
    std::string path = dir_.file("cfg.json");
    EXPECT_TRUE(platform::writeFile(path, json).has_value());
    return path;
  }

  TempDir dir_;
  std::string programDir_;
};

TEST_F(AgentBinaryTest, OptionErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    std::uint32_t status;
    std::string err;
  };
  const Case cases[] = {
      {{"-x"}, 2, "flag provided but not defined: -x\n" + usageText()},
      {{"-config"}, 2, "flag needs an argument: -config\n" + usageText()},
      {{"-h"}, 0, usageText()},
      {{"-help"}, 0, usageText()},
  };
  for (const auto& c : cases) {
    Outcome o = run(c.args);
    EXPECT_EQ(o.status, c.status) << c.args[0];
    EXPECT_EQ(o.out, "") << c.args[0];
    EXPECT_EQ(o.err, c.err) << c.args[0];
  }
}

TEST_F(AgentBinaryTest, NoTokenAsksAndEndsWithStatusOne) {
  Outcome o = run({"-config", dir_.file("absent.json")});
  EXPECT_EQ(o.status, 1u);
  EXPECT_EQ(o.out, "Enter enrollment token from https://ostrel.nuvik.net/panel/: ");
  EXPECT_EQ(o.err, "enrollment token is required\n");
}

TEST_F(AgentBinaryTest, ConfigurationErrorsAreFatal) {
  Outcome o = run({"-config", writeConfig(R"({"server_url":" // "})")});
  EXPECT_EQ(o.status, 1u);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "server_url is required\n");

  // A file that is only null is no configuration: the agent stops before any connection.
  o = run({"-config", writeConfig(" null\r\n"), "-enrollment-token", "t"});
  EXPECT_EQ(o.status, 1u);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "json: cannot decode null into record\n");

  o = run({"-config", writeConfig("\xEF\xBB\xBF{}"), "-enrollment-token", "t"});
  EXPECT_EQ(o.status, 1u);
  EXPECT_EQ(o.out, "");
  ASSERT_FALSE(o.err.empty());
  EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;  // one line
}

TEST_F(AgentBinaryTest, UnreachableServerIsFatalWithoutRetry) {
  std::string cfg = writeConfig(R"({"server_url":"https://127.0.0.1:1","work_dir":")" +
                                dir_.file("work") + R"("})");
  Outcome o = run({"-config", cfg, "-enrollment-token", "t", "-mode", "installed-service"});
  EXPECT_EQ(o.status, 1u);
  EXPECT_EQ(o.out, "");
  ASSERT_FALSE(o.err.empty());
  EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
}

// The work directory is checked before the server is asked anything.
TEST_F(AgentBinaryTest, AnUnsafeWorkDirectoryEndsStartUpBeforeEnrolling) {
  ASSERT_TRUE(platform::createDirectories(dir_.file("real")).has_value());
  std::filesystem::create_directory_symlink(dir_.file("real"), dir_.file("link"));
  ASSERT_TRUE(platform::writeFile(dir_.file("file"), "x").has_value());
  struct Case {
    std::string workDir;
    std::string err;
  };
  const Case cases[] = {
      {dir_.file("link"),
       "unsafe work directory: " + dir_.file("link") + " is a link, not a directory\n"},
      {dir_.file("file"), "unsafe work directory: " + dir_.file("file") + " is not a directory\n"},
  };
  for (const Case& c : cases) {
    std::string cfg =
        writeConfig(R"({"server_url":"https://127.0.0.1:1","work_dir":")" + c.workDir + R"("})");
    Outcome o = run({"-config", cfg, "-enrollment-token", "t"});
    EXPECT_EQ(o.status, 1u) << c.workDir;
    EXPECT_EQ(o.out, "") << c.workDir;
    EXPECT_EQ(o.err, c.err);
  }
}

// "Sun, 06 Nov 1994 08:49:37 GMT" for now plus `offset`.
std::string httpDate(std::chrono::seconds offset) {
  std::time_t t = std::time(nullptr) + offset.count();
  std::tm tm = *std::gmtime(&t);  // the test's own thread only
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

// -check against the test server says what is wrong in each case, one line per check, exits 0
// when the agent could start and 1 when not, and writes nothing (the work directory stays
// unmade).
TEST_F(AgentBinaryTest, CheckSaysWhatIsWrong) {
  if (!test::HttpsServer::available()) GTEST_SKIP() << "needs the loopback test server";
  test::trustTestCa();
  const auto& pki = test::testPki();
  auto dated = [](std::chrono::seconds offset) {
    return [offset](const test::RecordedRequest&) {
      test::Reply reply = test::Reply::text(404, "not found");
      reply.headers.emplace_back("Date", httpDate(offset));
      return reply;
    };
  };
  test::HttpsServer healthy;
  healthy.on("*", "*", dated(std::chrono::seconds(0)));
  test::HttpsServer skewed;
  skewed.on("*", "*", dated(std::chrono::minutes(10)));
  test::HttpsServer untrusted(pki.untrustedServerCertFile, pki.untrustedServerKeyFile);
  test::ProxyRecorder tunnel(test::ProxyRecorder::Kind::Tunnel);
  const std::string tunnelAddress = "127.0.0.1:" + std::to_string(tunnel.port());

  struct Case {
    std::string name;
    std::string url;
    std::optional<std::string> httpsProxy;
    std::uint32_t status;
    std::vector<std::string> lines;  // each the start of a line of the output
  };
  const Case cases[] = {
      {"healthy",
       healthy.url(),
       std::nullopt,
       0,
       {"ok: configuration: ", "ok: server_url: " + healthy.url() + " (file)\n",
        "ok: enrollment_token: present (option)\n", "ok: proxy: none, connecting directly\n",
        "ok: name: 127.0.0.1 resolves to 127.0.0.1\n",
        "ok: tcp: connected to the server at 127.0.0.1 port " + std::to_string(healthy.port()),
        "ok: tls: TLS 1.", "ok: http: GET " + healthy.url() + " answered with status 404",
        "ok: clock: the server's clock agrees with this machine's\n", "ok: work directory: ",
        "ok: powershell: version 5.1.22621.2506\n", "check: the agent could start\n"}},
      {"unreachable",
       "https://127.0.0.1:1",
       std::nullopt,
       1,
       {"failure: tcp: cannot connect to the server at 127.0.0.1 port 1 (127.0.0.1: ",
        "check: the agent could not start\n"}},
      {"untrusted",
       untrusted.url(),
       std::nullopt,
       1,
       {"ok: tcp: connected",
        "failure: tls: Get \"" + untrusted.url() + "\": ", "check: the agent could not start\n"}},
      {"skewed",
       skewed.url(),
       std::nullopt,
       0,
       {"warning: clock: the server's clock is 6", "check: the agent could start\n"}},
      {"proxied",
       "https://proxied.test:" + std::to_string(healthy.port()),
       "http://" + tunnelAddress + "/",
       0,
       {"ok: proxy: " + tunnelAddress + " (environment variable HTTPS_PROXY)\n",
        "ok: name: 127.0.0.1 resolves to 127.0.0.1\n",
        "ok: tcp: connected to the proxy at 127.0.0.1 port " + std::to_string(tunnel.port()),
        "ok: http: GET https://proxied.test:", "check: the agent could start\n"}},
  };
  for (const Case& c : cases) {
    standins::ScopedEnv lower("https_proxy", std::nullopt);
    standins::ScopedEnv upper("HTTPS_PROXY", c.httpsProxy);
    standins::ScopedEnv noLower("no_proxy", std::nullopt);
    standins::ScopedEnv noUpper("NO_PROXY", std::nullopt);
    std::string workDir = dir_.file("work-" + c.name);
    std::string cfg =
        writeConfig(R"({"server_url":")" + c.url + R"(","work_dir":")" + workDir + R"("})");
    Outcome o = run({"-config", cfg, "-enrollment-token", "t", "-check"});
    EXPECT_EQ(o.status, c.status) << c.name << "\n" << o.out;
    EXPECT_EQ(o.err, "") << c.name;
    const std::string out = "\n" + o.out;
    for (const std::string& line : c.lines) {
      EXPECT_NE(out.find("\n" + line), std::string::npos) << c.name << ": " << line << "\n"
                                                          << o.out;
    }
    EXPECT_FALSE(std::filesystem::exists(workDir)) << c.name;
  }
  // Where the server is reached, it is asked once, with the agent's User-Agent and no token.
  auto asked = healthy.requests();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0].method, "GET");
  for (const auto& [name, value] : asked[0].headers) EXPECT_NE(name, "Authorization");
}

}  // namespace
}  // namespace ostrel
