#include "agent/config.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/paths.h"
#include "platform/fs.h"
#include "platform/host.h"
#include "tests/support/standins.h"
#include "tests/support/temp_dir.h"

namespace ostrel {
namespace {

using standins::ScopedEnv;

class LoadConfigTest : public ::testing::Test {
 protected:
  // Writes `content` as the configuration file and loads it.
  Result<Config> load(std::string_view content) {
    std::string path = dir_.file("agent.json");
    EXPECT_TRUE(platform::writeFile(path, content).has_value());
    return loadConfig(path);
  }

  TempDir dir_;
  ScopedEnv drive_{"SystemDrive", "C:"};
};

TEST_F(LoadConfigTest, MissingFileGivesRepairedDefaults) {
  auto cfg = loadConfig(dir_.file("absent/agent.json"));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text;
  EXPECT_EQ(cfg->ServerURL, kDefaultServerUrl);
  EXPECT_EQ(cfg->EnrollmentToken, "");
  EXPECT_EQ(cfg->ReconnectSeconds, 5);
  EXPECT_EQ(cfg->HeartbeatSeconds, 20);
  EXPECT_EQ(cfg->WorkDir, paths::join(platform::tempDirectory(), "nuvik-ostrel"));
  EXPECT_EQ(cfg->Mode, "portable-ostrel");
}

TEST_F(LoadConfigTest, ValuesAndRepairs) {
  struct Case {
    const char* json;
    std::string serverUrl;
    std::string token;
    int reconnect;
    int heartbeat;
    std::string workDir;  // "" when the default is expected
    std::string mode;
  };
  const std::string def(kDefaultServerUrl);
  const Case cases[] = {
      {R"({})", def, "", 5, 20, "", "portable-ostrel"},
      {R"({"server_url":" https://h.example:8443// ","enrollment_token":" t ",
           "reconnect_seconds":1,"heartbeat_seconds":10,"work_dir":" D:\\w ","mode":"m"})",
       "https://h.example:8443", " t ", 1, 10, " D:\\w ", "m"},
      {"{\"server_url\":\"\\u00a0https://h\\u3000\"}", "https://h", "", 5, 20, "",
       "portable-ostrel"},
      {R"({"server_url":null,"mode":null,"reconnect_seconds":null})", def, "", 5, 20, "",
       "portable-ostrel"},
      {R"({"reconnect_seconds":0,"heartbeat_seconds":9})", def, "", 5, 20, "", "portable-ostrel"},
      {R"({"reconnect_seconds":-3,"heartbeat_seconds":-1})", def, "", 5, 20, "", "portable-ostrel"},
      {R"({"heartbeat_seconds":0,"reconnect_seconds":2147483647})", def, "", 2147483647, 20, "",
       "portable-ostrel"},
      {R"({"mode":"","work_dir":""})", def, "", 5, 20, "", "portable-ostrel"},
      {R"({"SERVER_URL":"https://caps","Mode":"x","unknown":[1,{"a":2}]})", "https://caps", "", 5,
       20, "", "x"},
      {R"({"mode":"first","mode":"second"})", def, "", 5, 20, "", "second"},
  };
  const std::string defaultWorkDir = paths::join(platform::tempDirectory(), "nuvik-ostrel");
  for (const auto& c : cases) {
    auto cfg = load(c.json);
    ASSERT_TRUE(cfg.has_value()) << c.json << ": " << cfg.error().text;
    EXPECT_EQ(cfg->ServerURL, c.serverUrl) << c.json;
    EXPECT_EQ(cfg->EnrollmentToken, c.token) << c.json;
    EXPECT_EQ(cfg->ReconnectSeconds, c.reconnect) << c.json;
    EXPECT_EQ(cfg->HeartbeatSeconds, c.heartbeat) << c.json;
    EXPECT_EQ(cfg->WorkDir, c.workDir.empty() ? defaultWorkDir : c.workDir) << c.json;
    EXPECT_EQ(cfg->Mode, c.mode) << c.json;
  }
}

TEST_F(LoadConfigTest, RejectedFiles) {
  struct Case {
    const char* content;
    const char* exactError;  // nullptr: the JSON reader's own text
  };
  const Case cases[] = {
      {R"({"server_url":""})", "server_url is required"},
      {R"({"server_url":"  \t "})", "server_url is required"},
      {R"({"server_url":" /// "})", "server_url is required"},
      {R"({"reconnect_seconds":"5"})", nullptr},
      {R"({"reconnect_seconds":5.5})", nullptr},
      {R"({"reconnect_seconds":5e0})", nullptr},
      {R"({"heartbeat_seconds":2147483648})", nullptr},
      {R"({"server_url":1})", nullptr},
      {"\xEF\xBB\xBF{}", nullptr},
      {R"([])", nullptr},
      // A file that is only null holds no configuration object at all.
      {"null", "json: cannot decode null into record"},
      {" null\r\n", "json: cannot decode null into record"},
      {"nul", nullptr},
      {"null {}", nullptr},
      {R"({} {})", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto cfg = load(c.content);
    ASSERT_FALSE(cfg.has_value()) << c.content;
    if (c.exactError != nullptr) {
      EXPECT_EQ(cfg.error().text, c.exactError) << c.content;
    } else {
      EXPECT_FALSE(cfg.error().text.empty()) << c.content;
      EXPECT_NE(cfg.error().text, "server_url is required") << c.content;
    }
  }
}

TEST_F(LoadConfigTest, UnreadableFileIsAnError) {
  auto cfg = loadConfig(dir_.path());  // a directory, not a file
  ASSERT_FALSE(cfg.has_value());
  EXPECT_FALSE(cfg.error().text.empty());
}

TEST(LoadConfigWorkDir, DependsOnTheSystemDrive) {
  TempDir dir;
  const std::string temp = paths::join(platform::tempDirectory(), "nuvik-ostrel");
  struct Case {
    std::optional<std::string> drive;
    std::string workDir;
  };
  const Case cases[] = {
      {"X:", "X:\\OstrelWork"}, {"x:", "X:\\OstrelWork"}, {"C:", temp}, {"X:\\", temp}, {"", temp},
      {std::nullopt, temp},
  };
  for (const auto& c : cases) {
    ScopedEnv drive("SystemDrive", c.drive);
    auto cfg = loadConfig(dir.file("none.json"));
    ASSERT_TRUE(cfg.has_value());
    EXPECT_EQ(cfg->WorkDir, c.workDir) << c.drive.value_or("(unset)");
  }
}

}  // namespace
}  // namespace ostrel
