#include "probes/probe_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "tests/support/standins.h"
#include "tests/support/temp_dir.h"

namespace ostrel {
namespace {

using standins::ScopedEnv;
using std::chrono::seconds;

TEST(ProbeScript, WrapsTheProbeBetweenFixedPieces) {
  const std::string script = probeScript("PROBE");
  // Preamble 147, opening 40, probe 5, closing 260 bytes; the probe starts at 147 + 40 = 187, the
  // offset CollectInventoryTest uses to take the wrapper off.
  ASSERT_EQ(script.size(), 147u + 40u + 5u + 260u);
  const std::string preamble = script.substr(0, 147);
  const std::string opening = script.substr(147, 40);
  const std::string closing = script.substr(192);
  EXPECT_EQ(script.substr(187, 5), "PROBE");
  EXPECT_TRUE(preamble.starts_with("[Console]::OutputEncoding=[System.Text.UTF8Encoding]::new("))
      << preamble;
  EXPECT_TRUE(preamble.ends_with("$ProgressPreference='SilentlyContinue';")) << preamble;
  EXPECT_EQ(opening, "$ErrorActionPreference='Stop';try{$v=& {");
  EXPECT_TRUE(closing.starts_with("};[pscustomobject]@{ok=$true;data=$v}|ConvertTo-Json -Depth 8"))
      << closing;
  EXPECT_TRUE(
      closing.ends_with("fullyQualifiedErrorId=$_.FullyQualifiedErrorId}|ConvertTo-Json "
                        "-Depth 5 -Compress}"))
      << closing;
  // The empty probe gives exactly the three fixed pieces joined, so probeScript adds nothing but
  // the probe between them.
  EXPECT_EQ(probeScript(""), preamble + opening + closing);
}

// The probe runner against the PowerShell stand-in; each case chooses its output.
class PowershellJSONTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (standins::isWindowsBuild()) GTEST_SKIP() << "uses the Linux stand-ins";
  }
  // Makes the stand-in print `bytes` exactly and exit with `status`.
  Json runWith(const std::string& bytes, int status = 0) {
    std::string file = dir_.file("out.bin");
    EXPECT_TRUE(platform::writeFile(file, bytes).has_value());
    ScopedEnv mode("OSTREL_STANDIN_PS_MODE", "output");
    ScopedEnv output("OSTREL_STANDIN_PS_OUTPUT_FILE", file);
    ScopedEnv exit("OSTREL_STANDIN_PS_EXIT", std::to_string(status));
    // The ScopedEnv objects are still in scope during the call and restore the environment once it
    // returns.
    return powershellJSON(seconds(30), "Get-Thing");
  }

  TempDir dir_;
  standins::WithStandins standins_;
};

TEST_F(PowershellJSONTest, OutputBecomesJsonOrTheFallback) {
  struct Case {
    const char* name;
    std::string bytes;
    int status;
    Json expected;
  };
  // Whatever parses as JSON is returned unchanged, even with exit status 3. Only unparseable
  // output takes the fallback. A warning line before the JSON or a leading byte-order mark
  // therefore keeps the whole text. The no-break space counts as space when trimming, and the run
  // FF FE becomes a single U+FFFD.
  const Case cases[] = {
      {"success, no data", "{\"ok\":true,\"data\":null}\r\n", 0,
       Json{{"ok", true}, {"data", nullptr}}},
      {"success, one item", "{\"ok\":true,\"data\":{\"Name\":\"a\"}}\n", 0,
       Json{{"ok", true}, {"data", {{"Name", "a"}}}}},
      {"error object", R"({"ok":false,"error":"boom","category":"x","fullyQualifiedErrorId":"y"})",
       0,
       Json{{"ok", false}, {"error", "boom"}, {"category", "x"}, {"fullyQualifiedErrorId", "y"}}},
      {"any JSON value, any status", " [1,\"two\"] ", 3, Json{1, "two"}},
      {"nothing", "", 0, Json{{"ok", true}, {"text", ""}}},
      {"text trimmed", "\xC2\xA0 hello\t\r\n", 0, Json{{"ok", true}, {"text", "hello"}}},
      {"text and run error", "oops\n", 1,
       Json{{"ok", false}, {"text", "oops"}, {"error", "exit status 1"}}},
      {"nothing and run error", "", 2,
       Json{{"ok", false}, {"text", ""}, {"error", "exit status 2"}}},
      {"warning before the JSON", "WARNING: x\n{\"ok\":true,\"data\":1}", 0,
       Json{{"ok", true}, {"text", "WARNING: x\n{\"ok\":true,\"data\":1}"}}},
      {"byte-order mark", "\xEF\xBB\xBF{\"ok\":true}", 0,
       Json{{"ok", true}, {"text", "\xEF\xBB\xBF{\"ok\":true}"}}},
      {"invalid bytes, one replacement per run", "\x61\xFF\xFE\x62", 0,
       Json{{"ok", true},
            {"text",
             "a\xEF\xBF\xBD"
             "b"}}},
  };
  for (const auto& c : cases) {
    Json result = runWith(c.bytes, c.status);
    EXPECT_EQ(result, c.expected) << c.name << ": " << result.dump();
  }
}

TEST_F(PowershellJSONTest, FallbackTextIsCapped) {
  // 524288 bytes are kept whole. Two more cut the text back to 524288 bytes followed by
  // "\n[truncated]".
  const std::string exact(524288, 'x');
  Json whole = runWith(exact);
  EXPECT_EQ(whole, (Json{{"ok", true}, {"text", exact}}));

  Json cut = runWith(exact + "yz");
  EXPECT_EQ(cut, (Json{{"ok", true}, {"text", exact + "\n[truncated]"}}));
}

TEST_F(PowershellJSONTest, TimeOutGivesExactlyTheTimeoutResult) {
  ScopedEnv mode("OSTREL_STANDIN_PS_MODE", "hang");
  // Although a complete JSON line is printed before the hang, the time-out result ignores all
  // output.
  ScopedEnv output("OSTREL_STANDIN_PS_OUTPUT", "{\"ok\":true,\"data\":1}\npartial");
  Json result = powershellJSON(seconds(1), "Get-Slow");
  EXPECT_EQ(result, (Json{{"ok", false}, {"error", "command timeout"}})) << result.dump();
}

TEST_F(PowershellJSONTest, RunsPowershellWithTheSevenArguments) {
  std::string log = dir_.file("argv.log");
  ScopedEnv argv("OSTREL_STANDIN_ARGV_LOG", log);
  (void)powershellJSON(seconds(30), "Get-Date \"x y\"");
  auto logged = platform::readFile(log);
  ASSERT_TRUE(logged.has_value());
  // The log holds each argument followed by a NUL, then one newline. The script, space and quotes
  // included, arrives as a single seventh argument.
  std::string expected;
  for (const std::string& arg :
       {std::string("-NoLogo"), std::string("-NoProfile"), std::string("-NonInteractive"),
        std::string("-ExecutionPolicy"), std::string("Bypass"), std::string("-Command"),
        probeScript("Get-Date \"x y\"")}) {
    expected += arg;
    expected.push_back('\0');
  }
  expected += "\n";
  EXPECT_EQ(*logged, expected);
}

// Runs on every build: under Wine there is no PowerShell either.
TEST(PowershellJSON, MissingPowershellGivesTheFallbackWithTheStartError) {
  TempDir empty;
  standins::ScopedPath only(empty.path(), /*only=*/true);
  Json result = powershellJSON(seconds(10), "Get-Thing");
  ASSERT_TRUE(result.is_object()) << result.dump();
  // Exactly ok, text and error: the start error fills "error" and the text is empty.
  EXPECT_EQ(result.size(), 3u) << result.dump();
  EXPECT_EQ(result.value("ok", true), false) << result.dump();
  EXPECT_EQ(result.value("text", "?"), "") << result.dump();
  ASSERT_TRUE(result.contains("error") && result["error"].is_string()) << result.dump();
  EXPECT_FALSE(result["error"].get<std::string>().empty());
}

// cmd.exe is the real one under Wine and the stand-in on Linux; both understand these commands.
}  // namespace
}  // namespace ostrel
