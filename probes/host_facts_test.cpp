#include "probes/host_facts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/host.h"
#include "tests/support/standins.h"
#include "tests/support/temp_dir.h"

namespace ostrel {
namespace {

using standins::ScopedEnv;

TEST(EnvironmentKind, DriveAndRoot) {
  struct Case {
    std::string drive;
    std::string root;
    std::string kind;
  };
  const Case cases[] = {
      {"X:", "", "winpe"},
      {"x:", "C:\\Windows", "winpe"},
      {"C:", "X:\\Windows", "winpe"},
      {"C:", "x:\\WINDOWS", "winpe"},
      {"C:", "X:\\Windows\\System32", "winpe"},
      {"C:", "X:\\WinNT", "windows"},
      {"C:", "C:\\Windows", "windows"},
      {"C:", "X:Windows", "windows"},       // no "\windows"
      {"", "X:\\W\xC4\xB0NDOWS", "winpe"},  // capital I with dot lowers to "i"
      {"", "", "windows"},
      {"X:\\", "", "windows"},
      {"X", "", "windows"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(environmentKind(c.drive, c.root), c.kind) << c.drive << " " << c.root;
  }
}

TEST(WindowsEnvironment, ReadsTheVariables) {
  {
    ScopedEnv drive("SystemDrive", "x:");
    ScopedEnv root("SystemRoot", std::nullopt);
    EXPECT_EQ(windowsEnvironment(), "winpe");
  }
  {
    ScopedEnv drive("SystemDrive", std::nullopt);
    ScopedEnv root("SystemRoot", std::nullopt);
    EXPECT_EQ(windowsEnvironment(), "windows");
  }
}

TEST(Elevation, ABooleanDataOfASuccessCountsElseTheToken) {
  struct Case {
    const char* json;
    std::optional<bool> token;
    bool elevated;
  };
  const Case cases[] = {
      // PowerShell's answer, whatever the token says.
      {R"({"ok":true,"data":true})", false, true},
      {R"({"ok":true,"data":false})", true, false},
      {R"({"ok":true,"data":true})", std::nullopt, true},
      // Unusable answers: the token decides, false when it cannot tell.
      {R"({"ok":true,"data":"True"})", false, false},
      {R"({"ok":true,"data":"True"})", true, true},
      {R"({"ok":true,"data":1})", true, true},
      {R"({"ok":true})", true, true},
      {R"({"ok":"true","data":true})", false, false},
      {R"({"ok":false,"data":true})", false, false},
      {R"({"data":true})", true, true},
      {R"({"ok":false,"error":"command timeout"})", true, true},
      {R"({"ok":false,"error":"command timeout"})", false, false},
      {R"({"ok":false,"text":"","error":"not found"})", true, true},
      {R"({"ok":false,"text":"","error":"not found"})", std::nullopt, false},
      {R"([true])", std::nullopt, false},
      {R"(true)", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(elevationFrom(Json::parse(c.json), c.token), c.elevated)
        << c.json << " token " << (c.token ? (*c.token ? "yes" : "no") : "unknown");
  }
}

TEST(Elevation, AsksPowershellThenTheToken) {
  const bool token = platform::tokenIsElevated().value_or(false);
  if (standins::isWindowsBuild()) {
    // No PowerShell under Wine, and Wine's token is elevated.
    EXPECT_TRUE(isElevated());
    return;
  }
  standins::WithStandins withStandins;
  EXPECT_FALSE(isElevated());  // the stand-in's default answer is "not elevated"
  {
    ScopedEnv mode("OSTREL_STANDIN_PS_MODE", "output");
    ScopedEnv output("OSTREL_STANDIN_PS_OUTPUT", R"({"ok":true,"data":true})");
    EXPECT_TRUE(isElevated());
  }
  {
    ScopedEnv mode("OSTREL_STANDIN_PS_MODE", "output");
    ScopedEnv output("OSTREL_STANDIN_PS_OUTPUT", R"({"ok":false,"error":"denied"})");
    EXPECT_EQ(isElevated(), token);
  }
  TempDir empty;
  standins::ScopedPath only(empty.path(), /*only=*/true);
  EXPECT_EQ(isElevated(), token);
}

TEST(Ipv4Addresses, UpNonLoopbackIpv4SortedAsText) {
  using Ip = std::vector<std::uint8_t>;
  const Ip linkLocal6 = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const Ip mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3};
  const Ip notMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 1, 2, 4};
  std::vector<platform::NetInterface> nics = {
      {"eth0", true, false, {{192, 168, 0, 9}, {192, 168, 0, 10}, linkLocal6}},
      {"lo", true, true, {{127, 0, 0, 1}}},
      {"down", false, false, {{10, 9, 9, 9}}},
      {"wlan", true, false, {{169, 254, 1, 2}, {192, 168, 0, 9}, mapped, notMapped, {1, 2, 3}}},
  };
  EXPECT_EQ(ipv4Addresses(nics),
            (std::vector<std::string>{"10.1.2.3", "169.254.1.2", "192.168.0.10", "192.168.0.9",
                                      "192.168.0.9"}));
  EXPECT_TRUE(ipv4Addresses({}).empty());
  EXPECT_TRUE(ipv4Addresses({{"lo", true, true, {{127, 0, 0, 1}}}}).empty());
}

TEST(LocalIPs, HostAddressesAreSortedDottedQuads) {
  auto ips = localIPs();
  EXPECT_TRUE(std::is_sorted(ips.begin(), ips.end()));
  for (const auto& ip : ips) {
    EXPECT_EQ(std::count(ip.begin(), ip.end(), '.'), 3) << ip;
  }
}

}  // namespace
}  // namespace ostrel
