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

// The documented examples of Microsoft's "Parsing C++ command-line arguments", and the program
// name's own rule.
TEST(SplitWindowsCommandLine, DocumentedExamples) {
  struct Case {
    std::string line;
    std::vector<std::string> args;  // after the program name
  };
  const Case cases[] = {
      {R"(p "abc" d e)", {"abc", "d", "e"}},
      {R"(p a\b d"e f"g h)", {R"(a\b)", "de fg", "h"}},
      {R"(p a\"b c d)", {R"(a"b)", "c", "d"}},
      {R"(p a\\"b c" d e)", {R"(a\b c)", "d", "e"}},
      {R"(p a"b"" c d)", {R"(ab" c d)"}},
      {"p", {}},
      {"p   ", {}},
      {"p 	 a		b ", {"a", "b"}},
      {R"(p "")", {""}},
      {R"(p "" "")", {"", ""}},
      {R"(p \server\share)", {R"(\server\share)"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got = splitWindowsCommandLine(c.line);
    ASSERT_FALSE(got.empty()) << c.line;
    EXPECT_EQ(got[0], "p") << c.line;
    EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()), c.args) << c.line;
  }
  // The program name: to the next quotation mark when quoted, backslashes as they are.
  EXPECT_EQ(splitWindowsCommandLine(R"("C:\Program Files\a\" -x)"),
            (std::vector<std::string>{R"(C:\Program Files\a\)", "-x"}));
  EXPECT_EQ(splitWindowsCommandLine(R"(C:.exe -config x)"),
            (std::vector<std::string>{R"(C:.exe)", "-config", "x"}));
  EXPECT_EQ(splitWindowsCommandLine(""), std::vector<std::string>{""});
}

// Whatever windowsCommandLine composes splits back into the same program and arguments.
TEST(SplitWindowsCommandLine, UndoesWindowsCommandLine) {
  const std::vector<std::string> pieces = {"",    "a",   " ",      "\t", "\"",  "\\",  "\\\"",
                                           "a b", "x\\", "\\\\\"", "é",  "&|^", "\"\""};
  std::vector<std::vector<std::string>> argLists = {{}, pieces};
  // Every pair of pieces as one argument, and each piece alone.
  for (const std::string& a : pieces) {
    argLists.push_back({a});
    for (const std::string& b : pieces) argLists.push_back({a + b, b, a});
  }
  for (const auto& args : argLists) {
    for (std::string program : {"prog", R"(C:\Program Files\Ostrel\ostrel-agent.exe)"}) {
      std::string line = windowsCommandLine(program, args);
      std::vector<std::string> split = splitWindowsCommandLine(line);
      ASSERT_FALSE(split.empty()) << line;
      EXPECT_EQ(split[0], program) << line;
      EXPECT_EQ(std::vector<std::string>(split.begin() + 1, split.end()), args) << line;
    }
  }
}

}  // namespace
}  // namespace ostrel::platform
