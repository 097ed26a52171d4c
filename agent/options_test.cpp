#include "agent/options.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ostrel {
namespace {

using Args = std::vector<std::string>;
using Opt = std::optional<std::string>;

TEST(ParseOptions, AcceptedCommandLines) {
  struct Case {
    Args args;
    std::string config;
    Opt token;
    Opt mode;
  };
  const Case cases[] = {
      {{}, "agent.json", std::nullopt, std::nullopt},
      {{"-config", "c.json"}, "c.json", std::nullopt, std::nullopt},
      {{"--config", "c.json"}, "c.json", std::nullopt, std::nullopt},
      {{"-config=c.json"}, "c.json", std::nullopt, std::nullopt},
      {{"--config=a=b"}, "a=b", std::nullopt, std::nullopt},
      {{"-enrollment-token", " t "}, "agent.json", " t ", std::nullopt},
      {{"-enrollment-token="}, "agent.json", "", std::nullopt},
      {{"-mode", "installed-service"}, "agent.json", std::nullopt, "installed-service"},
      // The last occurrence wins.
      {{"-mode", "a", "-mode=b", "--mode", "c"}, "agent.json", std::nullopt, "c"},
      // The next argument is the value even when it looks like an option.
      {{"-config", "-mode"}, "-mode", std::nullopt, std::nullopt},
      // Parsing stops at the first non-option; a lone "-" is one.
      {{"-mode", "a", "run", "-mode", "b"}, "agent.json", std::nullopt, "a"},
      {{"-", "-mode", "b"}, "agent.json", std::nullopt, std::nullopt},
      {{"-mode", "a", "--", "-mode", "b"}, "agent.json", std::nullopt, "a"},
      {{"--", "-x"}, "agent.json", std::nullopt, std::nullopt},
      {{"x", "-unknown"}, "agent.json", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    auto parsed = parseOptions(c.args);
    ASSERT_TRUE(parsed.has_value()) << shown << ": " << parsed.error().message;
    EXPECT_EQ(parsed->config, c.config) << shown;
    EXPECT_EQ(parsed->enrollmentToken, c.token) << shown;
    EXPECT_EQ(parsed->mode, c.mode) << shown;
  }
}

// -check takes no value: the next argument stays an argument.
TEST(ParseOptions, CheckTakesNoValue) {
  struct Case {
    Args args;
    bool check;
    std::string config;
  };
  const Case cases[] = {
      {{"-check"}, true, "agent.json"},
      {{"--check", "-config", "c.json"}, true, "c.json"},
      {{"-config", "c.json", "-check"}, true, "c.json"},
      {{"-check=true"}, true, "agent.json"},
      {{"-check", "-check=false"}, false, "agent.json"},
      {{"-check", "c.json"}, true, "agent.json"},  // parsing stops at the non-option
      {{}, false, "agent.json"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    auto parsed = parseOptions(c.args);
    ASSERT_TRUE(parsed.has_value()) << shown << ": " << parsed.error().message;
    EXPECT_EQ(parsed->check, c.check) << shown;
    EXPECT_EQ(parsed->config, c.config) << shown;
  }
  auto bad = parseOptions({"-check=maybe"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().status, 2);
  EXPECT_TRUE(
      bad.error().message.starts_with("invalid boolean value \"maybe\" for -check: parse error\n"))
      << bad.error().message;
}

TEST(ParseOptions, ErrorsAndHelpEndTheProcess) {
  struct Case {
    Args args;
    int status;
    std::string firstLine;  // "" when the message is the usage text alone
  };
  const Case cases[] = {
      {{"-x"}, 2, "flag provided but not defined: -x"},
      {{"--nope=1"}, 2, "flag provided but not defined: -nope"},
      {{"-mode", "a", "-Config", "c"}, 2, "flag provided but not defined: -Config"},
      {{"-config"}, 2, "flag needs an argument: -config"},
      {{"-mode", "a", "--enrollment-token"}, 2, "flag needs an argument: -enrollment-token"},
      {{"---config", "c"}, 2, "bad flag syntax: ---config"},
      {{"-=x"}, 2, "bad flag syntax: -=x"},
      {{"-h"}, 0, ""},
      {{"-help"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-mode", "a", "-h", "-x"}, 0, ""},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    auto parsed = parseOptions(c.args);
    ASSERT_FALSE(parsed.has_value()) << shown;
    EXPECT_EQ(parsed.error().status, c.status) << shown;
    std::string expected = c.firstLine.empty() ? usageText() : c.firstLine + "\n" + usageText();
    EXPECT_EQ(parsed.error().message, expected) << shown;
  }
}

TEST(ParseOptions, UsageNamesEveryOptionWithItsDescription) {
  const std::string usage = usageText();
  for (const char* part : {"-config string", "Path to JSON configuration (default \"agent.json\")",
                           "-enrollment-token string", "One-time enrollment token", "-mode string",
                           "Agent mode: portable-ostrel or installed-service"}) {
    EXPECT_NE(usage.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(usage.back(), '\n');
}

}  // namespace
}  // namespace ostrel
