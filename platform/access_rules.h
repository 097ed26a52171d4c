// Rules for a directory that belongs to the agent alone, as data: the Windows access control the
// agent gives such a directory, and the verdict on one that already exists. Pure functions, the
// same on every build, so they are tested on Linux; platform/win32/fs.cpp reads and applies them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::platform {

inline constexpr std::string_view kSystemSid = "S-1-5-18";
inline constexpr std::string_view kAdministratorsSid = "S-1-5-32-544";

// The security descriptor, in the SDDL text form, of a private directory: a protected DACL (no
// access inherited from the parent) that gives full control to SYSTEM, the Administrators group
// and `userSid` (the agent's own account), each inherited by everything created below it.
// `userSid` is left out when it is SYSTEM or Administrators already.
[[nodiscard]] std::string privateDirectorySddl(std::string_view userSid);

// One access control entry as read back from a directory.
struct AccessEntry {
  bool allow = true;  // an access-allowed entry; false for any other kind (deny, audit, ...)
  std::string sid;    // the trustee, in the S-1-... form
  std::uint32_t mask = 0;
  bool inheritOnly = false;  // applies to what is created below, not to the directory itself
};

// What a directory's security descriptor says, as far as the verdict needs it.
struct DirectoryAccess {
  std::string owner;    // S-1-... form
  bool hasDacl = true;  // false for a NULL DACL, which lets everyone in
  bool protectedDacl = false;
  std::vector<AccessEntry> entries;
};

enum class PrivateDirectoryVerdict {
  Keep,            // owned by the agent's side, and nobody else is let in
  Repair,          // owned by the agent's side, but others may get in: give it the private DACL
  Refuse,          // owned by someone else, who could change it again at will
  NoAccessRights,  // on a file system that keeps no access rights: anyone may change it
};

// The agent's side is SYSTEM, Administrators and `userSid`. A directory they do not own is
// refused. One they own is kept when its DACL is protected and lets nobody else in (an allowing
// entry for any other trustee, CREATOR OWNER included, asks for repair), else repaired.
[[nodiscard]] PrivateDirectoryVerdict judgePrivateDirectory(const DirectoryAccess& access,
                                                            std::string_view userSid);

// What is known of a directory that is to be held as private, opened itself.
struct HeldDirectoryFacts {
  // Its volume keeps access rights (FILE_PERSISTENT_ACLS): NTFS and ReFS do; FAT32 and exFAT do
  // not, and answer every query with the owner Everyone and no DACL, and nothing can narrow them.
  bool persistentAcls = true;
  // Every process of the system runs as SYSTEM (a pre-installation or recovery environment):
  // there is no other account to keep out.
  bool onlySystem = false;
  DirectoryAccess access;
};

// The verdict on a directory to be held, whether it existed or was made just now (what was opened
// is judged either way: where others may write in the parent, what a path names can change between
// two calls). On a volume without access rights: Keep where every process runs as SYSTEM, else
// NoAccessRights. Otherwise judgePrivateDirectory.
[[nodiscard]] PrivateDirectoryVerdict judgeHeldDirectory(const HeldDirectoryFacts& facts,
                                                         std::string_view userSid);

}  // namespace ostrel::platform
