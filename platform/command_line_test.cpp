#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process.h"

namespace ostrel::platform {
namespace {

TEST(QuoteWindowsArgument, Table) {
  struct Case {
    std::string arg;
    std::string quoted;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"a\tb", "\"a\tb\""},
      {"a\"b", R"("a\"b")"},
      // Backslashes stay single unless a quotation mark follows them.
      {R"(C:\dir\file)", R"(C:\dir\file)"},
      {R"(C:\a b\)", R"("C:\a b\\")"},
      {R"(a\\"b)", R"("a\\\\\"b")"},
      {R"(\"")", R"("\\\"\"")"},
      {R"(trailing\\)", R"(trailing\\)"},
      {"new\nline", "new\nline"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quoteWindowsArgument(c.arg), c.quoted) << c.arg;
  }
}

TEST(WindowsCommandLine, ProgramAndArguments) {
  EXPECT_EQ(
      windowsCommandLine("powershell.exe", {"-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                            "Bypass", "-File", R"(X:\OstrelWork\42\execute.ps1)"}),
      R"(powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass -File X:\OstrelWork\42\execute.ps1)");
  EXPECT_EQ(windowsCommandLine("prog", {}), "prog");
  EXPECT_EQ(windowsCommandLine(R"(C:\Program Files\x.exe)", {"a"}),
            R"("C:\Program Files\x.exe" a)");
  EXPECT_EQ(windowsCommandLine("prog", {"", "a b"}), R"(prog "" "a b")");
}

TEST(WindowsCommandLine, CmdWrapsOnlyTheLastArgument) {
  const std::vector<std::string> args = {"/d", "/s", "/c", R"(C:\a b\execute.cmd)"};
  EXPECT_EQ(windowsCommandLine("cmd.exe", args, true),
            R"(cmd.exe /d /s /c ""C:\a b\execute.cmd"")");
  EXPECT_EQ(windowsCommandLine("cmd.exe", {"/d", "/s", "/c", R"(C:\w\execute.cmd)"}, true),
            R"(cmd.exe /d /s /c ""C:\w\execute.cmd"")");
  // A job directory holding cmd's operators stays one quoted path.
  EXPECT_EQ(windowsCommandLine("cmd.exe", {"/d", "/s", "/c", R"(C:\w\a&b|c\execute.cmd)"}, true),
            R"(cmd.exe /d /s /c ""C:\w\a&b|c\execute.cmd"")");
  EXPECT_EQ(windowsCommandLine("cmd.exe", args, false), R"(cmd.exe /d /s /c "C:\a b\execute.cmd")");
}

}  // namespace
}  // namespace ostrel::platform
