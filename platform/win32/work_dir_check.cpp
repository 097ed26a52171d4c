#include "platform/work_dir_check.h"

#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

#include <vector>

#include "platform/fs.h"
#include "platform/win32/windows_support.h"

namespace ostrel::platform {
namespace {

std::optional<std::uint64_t> freeSpace(const std::wstring& path) {
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(path.c_str(), &available, nullptr, nullptr)) return std::nullopt;
  return available.QuadPart;
}

std::string sidText(PSID sid) {
  LPWSTR text = nullptr;
  if (sid == nullptr || !ConvertSidToStringSidW(sid, &text)) return {};
  std::string out = narrow(text);
  LocalFree(text);
  return out;
}

std::string processUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<std::uint64_t> buffer(size / sizeof(std::uint64_t) + 1);
  std::string sid;
  if (GetTokenInformation(token, TokenUser, buffer.data(),
                          static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t)), &size)) {
    sid = sidText(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid);
  }
  CloseHandle(token);
  return sid;
}

}  // namespace

Result<WorkDirectoryState> inspectWorkDirectory(std::string_view path) {
  std::string shown(path);
  auto absolute = absolutePath(path);
  if (!absolute) return fail(absolute.error());
  auto wide = extendedPath(*absolute);
  if (!wide) return fail(wide.error());
  WorkDirectoryState state;
  DWORD attributes = GetFileAttributesW(wide->c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
      return fail(shown + " is a link, not a directory");
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return fail(shown + " is not a directory");
    HANDLE dir = CreateFileW(
        wide->c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (dir != INVALID_HANDLE_VALUE) {
      PSID owner = nullptr;
      PSECURITY_DESCRIPTOR descriptor = nullptr;
      if (GetSecurityInfo(dir, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                          nullptr, &descriptor) == ERROR_SUCCESS) {
        std::string sid = sidText(owner);
        // SYSTEM, Administrators, or the agent's own account.
        if (!sid.empty() && sid != "S-1-5-18" && sid != "S-1-5-32-544" && sid != processUserSid()) {
          LocalFree(descriptor);
          CloseHandle(dir);
          return fail(shown + " is owned by another user (" + sid + ")");
        }
        LocalFree(descriptor);
      }
      CloseHandle(dir);
    }
    state.exists = true;
    state.freeBytes = freeSpace(*wide + L"\\");
    return state;
  }
  DWORD error = GetLastError();
  if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
    return fail(windowsError("stat " + shown, error));
  }
  std::string parent = *absolute;
  for (;;) {
    std::size_t slash = parent.find_last_of("\\/");
    if (slash == std::string::npos || slash + 1 == parent.size()) {
      return fail(shown + " cannot be made: no existing directory above it");
    }
    parent = parent.substr(0, slash);
    if (parent.size() == 2 && parent[1] == ':') parent += '\\';
    auto w = extendedPath(parent);
    if (!w) return fail(w.error());
    DWORD a = GetFileAttributesW(w->c_str());
    if (a != INVALID_FILE_ATTRIBUTES) {
      if (!(a & FILE_ATTRIBUTE_DIRECTORY)) {
        return fail(shown + " cannot be made: " + parent + " is not a directory");
      }
      state.madeIn = parent;
      state.freeBytes = freeSpace(*w + (w->ends_with(L"\\") ? L"" : L"\\"));
      return state;
    }
    if (parent.ends_with('\\'))
      return fail(shown + " cannot be made: no existing directory above it");
  }
}

}  // namespace ostrel::platform
