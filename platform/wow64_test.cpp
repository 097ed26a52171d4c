#include "platform/wow64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ostrel::platform {
namespace {

TEST(SysnativeDirectory, OnlySystem32AndWhatIsInsideIt) {
  struct Case {
    const char* dir;
    const char* windowsDir;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"C:\\Windows\\System32", "C:\\Windows", "C:\\Windows\\Sysnative"},
      {"c:\\WINDOWS\\system32\\", "C:\\Windows", "C:\\Windows\\Sysnative"},
      {"C:/Windows/System32/WindowsPowerShell/v1.0/", "C:\\Windows",
       "C:\\Windows\\Sysnative\\WindowsPowerShell\\v1.0"},
      {"C:\\Windows\\System32\\Wbem", "C:\\WINDOWS\\", "C:\\WINDOWS\\Sysnative\\Wbem"},
      {"C:\\Windows\\.\\System32\\..\\System32", "C:\\Windows", "C:\\Windows\\Sysnative"},
      {"D:\\WinNT\\System32", "D:\\WinNT", "D:\\WinNT\\Sysnative"},
      // Not System32: left as it is.
      {"C:\\Windows\\SysWOW64", "C:\\Windows", std::nullopt},
      {"C:\\Windows", "C:\\Windows", std::nullopt},
      {"C:\\Windows\\System32x", "C:\\Windows", std::nullopt},
      {"C:\\Windows\\System32\\..\\Temp", "C:\\Windows", std::nullopt},
      {"D:\\Windows\\System32", "C:\\Windows", std::nullopt},
      {"C:\\Tools\\Windows\\System32", "C:\\Windows", std::nullopt},
      {"Windows\\System32", "C:\\Windows", std::nullopt},
      {"C:\\Windows\\System32", "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sysnativeDirectory(c.dir, c.windowsDir), c.want) << c.dir << " in " << c.windowsDir;
  }
}

// The 32-bit agent under WOW64 refuses a work directory inside System32 (a service's or a
// scheduled task's profile on a system without GetTempPath2W) and takes any other.
TEST(SysnativeDirectory, AWorkDirectoryInsideSystem32IsRefused) {
  const std::string profileTemp =
      "C:\\Windows\\System32\\config\\systemprofile\\AppData\\Local\\Temp\\nuvik-ostrel";
  auto refusal = system32WorkDirectoryRefusal(profileTemp, "C:\\Windows");
  ASSERT_TRUE(refusal);
  EXPECT_EQ(*refusal, "the 32-bit agent cannot run jobs from " + profileTemp +
                          ": 64-bit programs see another folder there (System32) than it does "
                          "(SysWOW64); set work_dir elsewhere, or run the 64-bit agent");
  for (const char* taken :
       {"C:\\Windows\\SystemTemp\\nuvik-ostrel", "C:\\Windows\\Temp\\nuvik-ostrel",
        "C:\\ProgramData\\Ostrel\\work", "X:\\OstrelWork"}) {
    EXPECT_EQ(system32WorkDirectoryRefusal(taken, "C:\\Windows"), std::nullopt) << taken;
  }
}

}  // namespace
}  // namespace ostrel::platform
