#include "platform/access_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::platform {
namespace {

constexpr std::string_view kUser = "S-1-5-21-1-2-3-1001";
constexpr std::string_view kOther = "S-1-5-21-1-2-3-1002";
constexpr std::string_view kEveryone = "S-1-1-0";
constexpr std::string_view kCreatorOwner = "S-1-3-0";
constexpr std::uint32_t kFullAccess = 0x1f01ff;

TEST(PrivateDirectory, SddlGivesTheAgentSideOnly) {
  struct Case {
    std::string_view user;
    std::string want;
  };
  const Case cases[] = {
      {kUser, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;S-1-5-21-1-2-3-1001)"},
      {kSystemSid, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"},
      {kAdministratorsSid, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"},
      {"", "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"},
  };
  for (const Case& c : cases) EXPECT_EQ(privateDirectorySddl(c.user), c.want) << c.user;
}

TEST(PrivateDirectory, VerdictOnAnExistingDirectory) {
  using V = PrivateDirectoryVerdict;
  const std::vector<AccessEntry> ours = {
      {true, std::string(kSystemSid), kFullAccess, false},
      {true, std::string(kAdministratorsSid), kFullAccess, false},
      {true, std::string(kUser), kFullAccess, false}};
  auto with = [&](AccessEntry extra) {
    std::vector<AccessEntry> entries = ours;
    entries.push_back(std::move(extra));
    return entries;
  };
  struct Case {
    std::string name;
    DirectoryAccess access;
    V want;
  };
  const Case cases[] = {
      {"made by the agent", {std::string(kUser), true, true, ours}, V::Keep},
      {"owned by Administrators", {std::string(kAdministratorsSid), true, true, ours}, V::Keep},
      {"owned by SYSTEM", {std::string(kSystemSid), true, true, ours}, V::Keep},
      {"a deny entry for others is fine",
       {std::string(kUser), true, true, with({false, std::string(kEveryone), kFullAccess, false})},
       V::Keep},
      {"an empty mask grants nothing",
       {std::string(kUser), true, true, with({true, std::string(kEveryone), 0, false})},
       V::Keep},
      {"inherits from its parent", {std::string(kUser), true, false, ours}, V::Repair},
      {"NULL DACL", {std::string(kUser), false, true, {}}, V::Repair},
      {"lets everyone in",
       {std::string(kUser), true, true, with({true, std::string(kEveryone), 0x1200a9, false})},
       V::Repair},
      {"creator owner below it",
       {std::string(kSystemSid), true, true,
        with({true, std::string(kCreatorOwner), kFullAccess, true})},
       V::Repair},
      {"another user's", {std::string(kOther), true, true, ours}, V::Refuse},
      {"another user's, even if locked down", {std::string(kOther), true, true, {}}, V::Refuse},
      {"Everyone's", {std::string(kEveryone), false, false, {}}, V::Refuse},
  };
  for (const Case& c : cases) EXPECT_EQ(judgePrivateDirectory(c.access, kUser), c.want) << c.name;
  // Running as SYSTEM: a user account's directory is someone else's.
  EXPECT_EQ(judgePrivateDirectory({std::string(kUser), true, true, ours}, kSystemSid), V::Refuse);
}

// What a volume without access rights (FAT32, exFAT) answers every security query with, and what
// is decided for it; and the same rules for a directory made just now as for one found.
TEST(PrivateDirectory, VerdictOnAHeldDirectoryByVolume) {
  using V = PrivateDirectoryVerdict;
  const DirectoryAccess fatAnswer{std::string(kEveryone), false, false, {}};
  const DirectoryAccess ours{
      std::string(kSystemSid), true, true, {{true, std::string(kSystemSid), kFullAccess, false}}};
  const DirectoryAccess swappedIn{std::string(kOther), true, true, {}};
  struct Case {
    std::string name;
    HeldDirectoryFacts facts;
    std::string_view user;
    V want;
  };
  const Case cases[] = {
      {"FAT, an installed system", {false, false, fatAnswer}, kSystemSid, V::NoAccessRights},
      {"FAT, a user's agent", {false, false, fatAnswer}, kUser, V::NoAccessRights},
      {"FAT, WinPE: everyone is SYSTEM", {false, true, fatAnswer}, kSystemSid, V::Keep},
      {"NTFS in WinPE: judged as usual", {true, true, swappedIn}, kSystemSid, V::Refuse},
      {"NTFS, made just now and ours", {true, false, ours}, kSystemSid, V::Keep},
      {"NTFS, another user's swapped in after it was made",
       {true, false, swappedIn},
       kSystemSid,
       V::Refuse},
      {"NTFS, the owner Everyone is refused, not taken for FAT",
       {true, false, fatAnswer},
       kSystemSid,
       V::Refuse},
  };
  for (const Case& c : cases) EXPECT_EQ(judgeHeldDirectory(c.facts, c.user), c.want) << c.name;
}

}  // namespace
}  // namespace ostrel::platform
