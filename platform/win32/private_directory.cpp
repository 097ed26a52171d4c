// The private directory on Windows: made or opened itself, held, judged by its owner and DACL
// (platform/access_rules.h) and given the private DACL where others could get in.
#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/paths.h"
#include "platform/access_rules.h"
#include "platform/fs.h"
#include "platform/fs_backend.h"
#include "platform/win32/accounts.h"
#include "platform/win32/fs_handles.h"
#include "platform/win32/windows_support.h"

namespace ostrel::platform {
namespace {

// The private DACL's security descriptor, made from its SDDL text.
Result<LocalMemory> privateDescriptor(const std::string& userSid, std::string_view shown) {
  LocalMemory descriptor;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
          widen(privateDirectorySddl(userSid)).c_str(), SDDL_REVISION_1,
          reinterpret_cast<PSECURITY_DESCRIPTOR*>(&descriptor.p), nullptr)) {
    return fail(windowsError("security " + std::string(shown), ::GetLastError()));
  }
  return descriptor;
}

// The owner and DACL of the directory open at `handle`, as data.
Result<DirectoryAccess> readAccess(HANDLE handle, std::string_view shown) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  LocalMemory descriptor;
  DWORD code = ::GetSecurityInfo(
      handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
      nullptr, &dacl, nullptr, reinterpret_cast<PSECURITY_DESCRIPTOR*>(&descriptor.p));
  if (code != ERROR_SUCCESS) return fail(windowsError("security " + std::string(shown), code));
  DirectoryAccess access;
  access.owner = sidText(owner);
  access.hasDacl = dacl != nullptr;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (::GetSecurityDescriptorControl(descriptor.p, &control, &revision)) {
    access.protectedDacl = (control & SE_DACL_PROTECTED) != 0;
  }
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    AccessEntry entry;
    entry.allow = header->AceType == ACCESS_ALLOWED_ACE_TYPE;
    entry.inheritOnly = (header->AceFlags & INHERIT_ONLY_ACE) != 0;
    if (entry.allow) {
      const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
      entry.mask = allowed->Mask;
      entry.sid = sidText(const_cast<DWORD*>(&allowed->SidStart));
    } else if (header->AceType != ACCESS_DENIED_ACE_TYPE) {
      // An allowing kind this code does not read (object or callback entries): count it as
      // letting someone in, so the directory gets the private DACL.
      entry.allow = (header->AceType == ACCESS_ALLOWED_OBJECT_ACE_TYPE ||
                     header->AceType == ACCESS_ALLOWED_CALLBACK_ACE_TYPE ||
                     header->AceType == ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE);
      entry.mask = entry.allow ? 1 : 0;
    }
    access.entries.push_back(std::move(entry));
  }
  return access;
}

// Makes the directory at `wide` (the \\?\ form) with `descriptor` and opens it in the same call,
// so the handle is the directory made: nothing put in its place between two calls is taken for
// it. Fails with the system's code; ERROR_ALREADY_EXISTS when something has that name.
NtOpened makeAndOpen(const std::wstring& wide, void* descriptor, ACCESS_MASK access) {
  std::wstring nt = LR"(\??\)" + wide.substr(4);
  if (nt.size() > 32767) return NtOpened{ScopedHandle(), ERROR_FILENAME_EXCED_RANGE};
  // Shared as openToHold shares: no one may delete or rename it while it is held.
  return ntCreate(
      nullptr, nt,
      {access, kShareKeepName, FILE_CREATE, FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT,
       OBJ_CASE_INSENSITIVE, descriptor});
}

// Whether the volume of the open `handle` keeps access rights, and its file system's name. When
// that cannot be told the volume counts as keeping them: its owner and DACL are judged as usual.
struct VolumeFacts {
  bool persistentAcls = true;
  std::string fileSystem;
};
VolumeFacts volumeOf(HANDLE handle) {
  VolumeFacts facts;
  DWORD flags = 0;
  wchar_t name[MAX_PATH + 1] = {};
  if (::GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, &flags, name,
                                      MAX_PATH + 1)) {
    facts.persistentAcls = (flags & FILE_PERSISTENT_ACLS) != 0;
    facts.fileSystem = narrow(name);
  }
  return facts;
}

// A pre-installation or recovery environment, where every process runs as SYSTEM: the system's
// documented mark of one is the MiniNT key.
bool inPreinstallationEnvironment() {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\MiniNT", 0,
                      KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return false;
  }
  ::RegCloseKey(key);
  return true;
}

}  // namespace

Result<HeldDirectory> holdPrivateDirectory(std::string_view path) {
  std::string shown(path);
  auto absolute = absolutePath(path);
  if (!absolute) return fail(absolute.error());
  auto wide = extendedPath(*absolute);
  if (!wide) return fail(wide.error());
  auto userSid = processUserSid();
  if (!userSid) return fail(userSid.error());
  auto descriptor = privateDescriptor(*userSid, shown);
  if (!descriptor) return fail(descriptor.error());

  std::size_t volume = paths::volumeNameLength(*absolute);
  std::size_t cut = absolute->find_last_of("\\/");
  if (cut != std::string::npos && cut > volume) {
    (void)makeDirectories(absolute->substr(0, cut));  // a failure shows below
  }
  // Made and opened in one call, or else the one that is there opened itself, never through a
  // reparse point; held from now on.
  NtOpened made = makeAndOpen(*wide, descriptor->p, kHoldAccess | WRITE_DAC);
  const bool created = made.handle.valid();
  ScopedHandle dir = std::move(made.handle);
  if (!created) {
    if (made.error != ERROR_ALREADY_EXISTS) {
      // Could not be created: nothing there to trust, nor to hold.
      return HeldDirectoryAccess::make(NativeHandle(), shown, false);
    }
    dir = openToHold(*wide, kHoldAccess | WRITE_DAC);
    if (!dir.valid()) dir = openToHold(*wide, kHoldAccess);
    if (!dir.valid()) return fail(windowsError("open " + shown, ::GetLastError()));
  }
  auto info = handleInfo(dir.get(), shown);
  if (!info) return fail(info.error());
  if (info->attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return fail(shown + " is a link, not a directory");
  }
  if ((info->attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return fail(shown + " is not a directory");
  }
  // What was opened is judged even when it was made just now.
  HeldDirectoryFacts facts;
  VolumeFacts volumeFacts = volumeOf(dir.get());
  facts.persistentAcls = volumeFacts.persistentAcls;
  if (facts.persistentAcls) {
    auto access = readAccess(dir.get(), shown);
    if (!access) return fail(access.error());
    facts.access = std::move(*access);
  } else {
    facts.onlySystem = *userSid == kSystemSid && inPreinstallationEnvironment();
  }
  switch (judgeHeldDirectory(facts, *userSid)) {
    case PrivateDirectoryVerdict::Keep:
      return HeldDirectoryAccess::make(nativeHandle(std::move(dir)), shown, false);
    case PrivateDirectoryVerdict::Refuse:
      return fail(shown + " is owned by another user (" + facts.access.owner + ")");
    case PrivateDirectoryVerdict::NoAccessRights:
      return fail(shown + " is on a file system that keeps no access rights (" +
                  volumeFacts.fileSystem + ")");
    case PrivateDirectoryVerdict::Repair:
      break;
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(descriptor->p, &present, &dacl, &defaulted)) {
    return fail(windowsError("security " + shown, ::GetLastError()));
  }
  DWORD code = ::SetSecurityInfo(dir.get(), SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                 nullptr, nullptr, dacl, nullptr);
  if (code != ERROR_SUCCESS) return fail(windowsError("security " + shown, code));
  // One made just now held nothing before: nobody else can have put anything in it.
  return HeldDirectoryAccess::make(nativeHandle(std::move(dir)), shown, !created);
}

}  // namespace ostrel::platform
