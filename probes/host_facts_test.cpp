#include "probes/host_facts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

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

TEST(Elevation, OnlyABooleanDataOfASuccessCounts) {
  struct Case {
    const char* json;
    bool elevated;
  };
  const Case cases[] = {
      {R"({"ok":true,"data":true})", true},
      {R"({"ok":true,"data":false})", false},
      {R"({"ok":true,"data":"True"})", false},
      {R"({"ok":true,"data":1})", false},
      {R"({"ok":true})", false},
      {R"({"ok":"true","data":true})", false},
      {R"({"ok":false,"data":true})", false},
      {R"({"data":true})", false},
      {R"({"ok":false,"error":"command timeout"})", false},
      {R"({"ok":false,"text":"","error":"not found"})", false},
      {R"([true])", false},
      {R"(true)", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(elevationFromProbe(Json::parse(c.json)), c.elevated) << c.json;
  }
}

TEST(Elevation, AsksPowershell) {
  if (standins::isWindowsBuild()) {
    EXPECT_FALSE(isElevated());  // no PowerShell under Wine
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
    EXPECT_FALSE(isElevated());
  }
  TempDir empty;
  standins::ScopedPath only(empty.path(), /*only=*/true);
  EXPECT_FALSE(isElevated());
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
