#include "agent/host_description.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/paths.h"
#include "platform/fs.h"
#include "platform/host.h"
#include "probes/host_facts.h"
#include "tests/support/standins.h"
#include "tests/support/temp_dir.h"

namespace ostrel {
namespace {

using standins::ScopedEnv;

// The programs the stand-ins were run as, in order, from their shared argument log: one line per
// run, arguments NUL-terminated.
std::vector<std::string> programsRun(const std::string& log) {
  std::vector<std::string> out;
  std::string text = platform::readFile(log).value_or("");
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    out.push_back(line.starts_with(std::string("query\0HKLM", 10)) ? "reg.exe" : "powershell.exe");
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

class DescribeHost : public testing::Test {
 protected:
  void SetUp() override {
    if (standins::isWindowsBuild()) GTEST_SKIP() << "uses the Linux stand-ins";
    cfg.WorkDir = work.file("work");
    cfg.Mode = "field-mode";
  }
  TempDir work;
  TempDir logs;
  Config cfg;
};

TEST_F(DescribeHost, ProbesRunBeforeTheIdentifierIsDerivedAndWritten) {
  standins::WithStandins withStandins;
  ScopedEnv log("OSTREL_STANDIN_ARGV_LOG", logs.file("argv.log"));
  ScopedEnv guid("OSTREL_STANDIN_MACHINE_GUID", "00000000-0000-0000-0000-000000000000");
  HostDescription host = describeHost(cfg);

  std::vector<std::string> runs = programsRun(logs.file("argv.log"));
  ASSERT_GE(runs.size(), 2u);
  EXPECT_EQ(runs.back(), "reg.exe") << "the identifier is derived after every probe has run";
  runs.pop_back();
  for (const std::string& run : runs) EXPECT_EQ(run, "powershell.exe");

  auto name = platform::hostName();
  EXPECT_EQ(host.HostName, name ? *name : "");
  EXPECT_FALSE(host.AgentID.empty());
  EXPECT_EQ(platform::readFile(paths::join(cfg.WorkDir, "agent-id.txt")).value_or(""),
            host.AgentID + "\r\n");
  ASSERT_TRUE(host.Inventory.is_object());
  EXPECT_EQ(host.Inventory.value("profile", ""), "collect_inventory");
  EXPECT_EQ(host.Inventory.value("agent_mode", ""), "field-mode");
  EXPECT_EQ(host.LocalIPs, localIPs());
  EXPECT_EQ(host.OSName, windowsEnvironment());
}

TEST_F(DescribeHost, AnIdentifierFileIsReadAndLeftAlone) {
  TempDir emptyBin;
  standins::ScopedPath noPrograms(emptyBin.path(), /*only=*/true);
  ASSERT_TRUE(platform::createDirectories(cfg.WorkDir).has_value());
  const std::string idFile = paths::join(cfg.WorkDir, "agent-id.txt");
  ASSERT_TRUE(platform::writeFile(idFile, "  agent-fixed-1\r\n").has_value());
  HostDescription host = describeHost(cfg);
  EXPECT_EQ(host.AgentID, "agent-fixed-1");
  EXPECT_EQ(platform::readFile(idFile).value_or(""), "  agent-fixed-1\r\n");
  EXPECT_TRUE(host.Inventory.is_object()) << "probes that find no program still give a document";
}

}  // namespace
}  // namespace ostrel
