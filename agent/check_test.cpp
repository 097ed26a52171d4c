#include "agent/check.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

TEST(ParseHttpDate, ReadsTheFixedForm) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> seconds;
  };
  const Case cases[] = {
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Tue, 29 Feb 2028 23:59:59 GMT", 1835481599},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseHttpDate(c.text), c.seconds) << c.text;
}

TEST(ClockLine, WarnsOfASkewAboveFiveMinutes) {
  const std::int64_t server = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
  struct Case {
    std::string date;
    std::int64_t local;
    std::string line;
  };
  const Case cases[] = {
      {date, server, "ok: clock: the server's clock agrees with this machine's\n"},
      {date, server + 2, "ok: clock: the server's clock agrees with this machine's\n"},
      {date, server - 300,
       "ok: clock: the server's clock is 300 seconds ahead of this machine's\n"},
      {date, server + 301,
       "warning: clock: the server's clock is 301 seconds behind this machine's (more than 5 "
       "minutes)\n"},
      {"", server, "warning: clock: the server sent no date to compare with\n"},
      {"yesterday", server, "warning: clock: the server's date cannot be read: yesterday\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checkLineText(clockLine(c.date, c.local)), c.line) << c.date << " " << c.local;
  }
}

TEST(SizeText, ReadsLikeAPerson) {
  EXPECT_EQ(sizeText(12), "12 bytes");
  EXPECT_EQ(sizeText(100 * 1024), "100 KiB");
  EXPECT_EQ(sizeText(512ull << 20), "512 MiB");
  EXPECT_EQ(sizeText(12ull << 30 | 300ull << 20), "12 GiB");
  EXPECT_EQ(sizeText(1536ull << 20), "1.5 GiB");
}

}  // namespace
}  // namespace ostrel
