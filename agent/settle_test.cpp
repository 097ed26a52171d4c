#include "agent/settle.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ostrel {
namespace {

using Opt = std::optional<std::string>;

TEST(SettleConfig, TokenAndModePrecedence) {
  struct Case {
    const char* name;
    std::string fileToken;
    Opt optionToken;
    Opt envToken;
    Opt optionMode;
    std::string promptAnswer;
    std::string token;  // expected
    std::string mode;   // expected
    bool prompted;
  };
  const Case cases[] = {
      {"file token kept exactly", " f ", {}, {}, {}, "p", " f ", "portable-ostrel", false},
      {"option beats file, trimmed", "f", " o ", {}, {}, "p", "o", "portable-ostrel", false},
      {"variable beats option", "f", "o", " e\t", {}, "p", "e", "portable-ostrel", false},
      {"blank variable changes nothing", "f", "o", "  ", {}, "p", "o", "portable-ostrel", false},
      {"empty option changes nothing", "f", "", {}, {}, "p", "f", "portable-ostrel", false},
      {"blank option clears the file token", "f", "   ", {}, {}, "p", "p", "portable-ostrel", true},
      {"nothing anywhere asks", "", {}, {}, {}, "typed", "typed", "portable-ostrel", true},
      {"mode option trimmed",
       "f",
       {},
       {},
       " installed-service ",
       "",
       "f",
       "installed-service",
       false},
      {"blank mode option empties the mode", "f", {}, {}, "  ", "", "f", "", false},
      {"empty mode option changes nothing", "f", {}, {}, "", "", "f", "portable-ostrel", false},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.EnrollmentToken = c.fileToken;
    Options options;
    options.enrollmentToken = c.optionToken;
    options.mode = c.optionMode;
    bool prompted = false;
    auto settled = settleConfig(cfg, options, c.envToken, [&] {
      prompted = true;
      return c.promptAnswer;
    });
    ASSERT_TRUE(settled.has_value()) << c.name;
    EXPECT_EQ(settled->EnrollmentToken, c.token) << c.name;
    EXPECT_EQ(settled->Mode, c.mode) << c.name;
    EXPECT_EQ(prompted, c.prompted) << c.name;
  }
}

TEST(SettleConfig, NoTokenAnywhereFails) {
  Options options;
  options.enrollmentToken = " ";
  Config cfg;
  cfg.EnrollmentToken = "from-file";
  auto settled = settleConfig(cfg, options, std::string("   "), [] { return std::string(); });
  ASSERT_FALSE(settled.has_value());
  EXPECT_EQ(settled.error().text, "enrollment token is required");
}

}  // namespace
}  // namespace ostrel
