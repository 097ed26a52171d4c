// The built agent program run as a child process: what it prints and its exit status before it
// ever reaches a server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/options.h"
#include "platform/fs.h"
#include "platform/host.h"
#include "platform/process.h"
#include "tests/support/standins.h"
#include "tests/support/temp_dir.h"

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

}  // namespace
}  // namespace ostrel
