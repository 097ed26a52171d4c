#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/fs.h"
#include "platform/process.h"
#include "tests/support/standins.h"
#include "tests/support/temp_dir.h"

namespace ostrel::platform {
namespace {

using standins::ScopedEnv;
using std::chrono::seconds;

TEST(CommandOutput, OutputAndRunErrors) {
  std::optional<standins::WithStandins> withStandins;
  if (!standins::isWindowsBuild()) withStandins.emplace();
  struct Case {
    std::string command;
    std::string expected;
  };
  const Case cases[] = {
      {"echo abc", "abc"},
      {"exit 2", "\nERROR: exit status 2"},
      {"echo  abc  && exit 3", "abc\nERROR: exit status 3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(commandOutput(seconds(30), "cmd.exe", {"/d", "/s", "/c", c.command}), c.expected)
        << c.command;
  }
}

TEST(CommandOutput, MissingProgramReportsTheStartError) {
  std::string result = commandOutput(seconds(10), "ostrel-no-such-program.exe", {});
  EXPECT_TRUE(result.starts_with("\nERROR: ")) << result;
  EXPECT_GT(result.size(), 8u);
}

TEST(CommandOutput, TimeOutAndCapCountTheSuffixes) {
  if (standins::isWindowsBuild()) GTEST_SKIP() << "uses the Linux stand-ins";
  standins::WithStandins withStandins;
  TempDir dir;
  {
    ScopedEnv mode("OSTREL_STANDIN_PS_MODE", "hang");
    ScopedEnv output("OSTREL_STANDIN_PS_OUTPUT", " partial \n");
    std::string result = commandOutput(seconds(1), "powershell.exe", {"-Command", "x"});
    EXPECT_TRUE(result.starts_with("partial\nERROR: ")) << result;
    EXPECT_TRUE(result.ends_with("\nERROR: command timeout")) << result;
  }
  {
    std::string file = dir.file("big.bin");
    ASSERT_TRUE(writeFile(file, std::string(524288, 'x')).has_value());
    ScopedEnv mode("OSTREL_STANDIN_PS_MODE", "output");
    ScopedEnv output("OSTREL_STANDIN_PS_OUTPUT_FILE", file);
    ScopedEnv exit("OSTREL_STANDIN_PS_EXIT", "1");
    std::string result = commandOutput(seconds(30), "powershell.exe", {"-Command", "x"});
    EXPECT_EQ(result, std::string(524288, 'x') + "\n[truncated]");
  }
}

}  // namespace
}  // namespace ostrel::platform
