#include "platform/access_rules.h"

namespace ostrel::platform {
namespace {

bool isAgentSide(std::string_view sid, std::string_view userSid) {
  return sid == kSystemSid || sid == kAdministratorsSid || (!userSid.empty() && sid == userSid);
}

}  // namespace

std::string privateDirectorySddl(std::string_view userSid) {
  // OICI: inherited by files and directories below; FA: full access.
  std::string sddl = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  if (!userSid.empty() && userSid != kSystemSid && userSid != kAdministratorsSid) {
    sddl += "(A;OICI;FA;;;" + std::string(userSid) + ")";
  }
  return sddl;
}

PrivateDirectoryVerdict judgePrivateDirectory(const DirectoryAccess& access,
                                              std::string_view userSid) {
  if (!isAgentSide(access.owner, userSid)) return PrivateDirectoryVerdict::Refuse;
  if (!access.hasDacl || !access.protectedDacl) return PrivateDirectoryVerdict::Repair;
  for (const AccessEntry& entry : access.entries) {
    if (entry.allow && entry.mask != 0 && !isAgentSide(entry.sid, userSid)) {
      return PrivateDirectoryVerdict::Repair;
    }
  }
  return PrivateDirectoryVerdict::Keep;
}

PrivateDirectoryVerdict judgeHeldDirectory(const HeldDirectoryFacts& facts,
                                           std::string_view userSid) {
  if (!facts.persistentAcls) {
    return facts.onlySystem ? PrivateDirectoryVerdict::Keep
                            : PrivateDirectoryVerdict::NoAccessRights;
  }
  return judgePrivateDirectory(facts.access, userSid);
}

}  // namespace ostrel::platform
