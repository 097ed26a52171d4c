// Accounts on Windows (platform/win32/accounts.h), and whether a file belongs to the agent's side.
#include "platform/win32/accounts.h"

#include <aclapi.h>
#include <sddl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/access_rules.h"
#include "platform/fs.h"
#include "platform/fs_backend.h"
#include "platform/win32/windows_support.h"

namespace ostrel::platform {

std::string sidText(PSID sid) {
  LocalMemory text;
  if (sid == nullptr || !::ConvertSidToStringSidW(sid, reinterpret_cast<LPWSTR*>(&text.p))) {
    return {};
  }
  return narrow(static_cast<const wchar_t*>(text.p));
}

Result<std::string> processUserSid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return fail(windowsError("token", ::GetLastError()));
  }
  ScopedHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<std::uint64_t> buffer(size / sizeof(std::uint64_t) + 1);
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(),
                             static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t)), &size)) {
    return fail(windowsError("token", ::GetLastError()));
  }
  std::string sid = sidText(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid);
  if (sid.empty()) return fail(windowsError("token", ::GetLastError()));
  return sid;
}

Result<bool> ownedByAgentSide(const ReadableFile& file) {
  PSID owner = nullptr;
  LocalMemory descriptor;
  DWORD code = ::GetSecurityInfo(handleOf(ReadableFileAccess::native(file)), SE_FILE_OBJECT,
                                 OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                                 reinterpret_cast<PSECURITY_DESCRIPTOR*>(&descriptor.p));
  if (code != ERROR_SUCCESS) return fail(windowsError("security " + file.path(), code));
  std::string sid = sidText(owner);
  if (sid == kSystemSid || sid == kAdministratorsSid) return true;
  auto user = processUserSid();
  if (!user) return fail(user.error());
  return sid == *user;
}

}  // namespace ostrel::platform
