// Host facts and the environment on Windows, through the wide-character functions.
#include <stdlib.h>

#include "platform/host.h"
#include "platform/process.h"
#include "platform/win32/windows_support.h"

namespace ostrel::platform {

Result<std::string> hostName() {
  DWORD size = 0;
  ::GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  std::wstring buffer(size + 1, L'\0');
  size = static_cast<DWORD>(buffer.size());
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, buffer.data(), &size)) {
    return fail(windowsError("hostname", ::GetLastError()));
  }
  buffer.resize(size);
  return narrow(buffer);
}

std::optional<std::string> getEnv(const char* name) {
  std::wstring wide = widen(name);
  std::wstring buffer(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD n =
        ::GetEnvironmentVariableW(wide.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < buffer.size()) {
      buffer.resize(n);
      return narrow(buffer);
    }
    buffer.resize(n);  // n counts the terminating null when the buffer was too small
  }
}

std::vector<std::string> environment() {
  std::vector<std::string> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return out;
  for (const wchar_t* entry = block; *entry != L'\0';) {
    std::wstring_view text(entry);
    out.push_back(narrow(text));
    entry += text.size() + 1;
  }
  ::FreeEnvironmentStringsW(block);
  return out;
}

Result<void> setEnv(std::string_view name, std::optional<std::string_view> value) {
  std::wstring wideName = widen(name);
  std::wstring wideValue = value ? widen(*value) : std::wstring();
  // Keep the C runtime's copy in step for code that reads it with getenv (it can't hold an
  // empty value). The system's block, set last, is the one that counts.
  _wputenv_s(wideName.c_str(), wideValue.c_str());
  if (!::SetEnvironmentVariableW(wideName.c_str(), value ? wideValue.c_str() : nullptr)) {
    return fail(windowsError("setenv " + std::string(name), ::GetLastError()));
  }
  return {};
}

std::string tempDirectory() {
  // GetTempPath2W (newer systems only, so looked up) gives SYSTEM its own temporary directory
  // instead of the one every user may write to; for other accounts it is GetTempPathW.
  using GetTempPath2Fn = DWORD(WINAPI*)(DWORD, LPWSTR);
  static const auto getTempPath2 = reinterpret_cast<GetTempPath2Fn>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetTempPath2W")));
  wchar_t buffer[MAX_PATH + 2];
  DWORD n = getTempPath2 != nullptr ? getTempPath2(MAX_PATH + 2, buffer)
                                    : ::GetTempPathW(MAX_PATH + 2, buffer);
  if (n == 0 || n > MAX_PATH + 1) return "C:\\Windows\\Temp";
  // Drop the trailing separator, but keep a root such as "C:\" whole.
  if (n > 3 && buffer[n - 1] == L'\\' && buffer[n - 2] != L':') --n;
  return narrow(std::wstring_view(buffer, n));
}

bool environmentNamesEqual(std::string_view a, std::string_view b) {
  std::wstring wa = widen(a);
  std::wstring wb = widen(b);
  return ::CompareStringOrdinal(wa.c_str(), static_cast<int>(wa.size()), wb.c_str(),
                                static_cast<int>(wb.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace ostrel::platform

namespace ostrel::platform {

std::vector<std::string> startProcess(int argc, char** argv) {
  // argv is in the ANSI code page; the wide command line keeps every character. It is split
  // here rather than by CommandLineToArgvW: shell32 loads user32, and a process that has user32
  // gets no CTRL_SHUTDOWN_EVENT or CTRL_LOGOFF_EVENT, so a console agent would be ended at a
  // shutdown without its stop.
  const wchar_t* line = ::GetCommandLineW();
  if (line == nullptr) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
  }
  std::vector<std::string> args = splitWindowsCommandLine(narrow(line));
  args.erase(args.begin());  // the program
  return args;
}

std::optional<bool> tokenIsElevated() {
  // The question PowerShell's IsInRole(Administrator) asks: membership of the Administrators
  // group, where a token filtered by User Account Control holds that group for denying only.
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID administrators = nullptr;
  if (::AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0,
                                 0, 0, 0, 0, &administrators)) {
    BOOL member = FALSE;
    BOOL asked = ::CheckTokenMembership(nullptr, administrators, &member);
    ::FreeSid(administrators);
    if (asked) return member != FALSE;
  }
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return std::nullopt;
  ScopedHandle owned(token);
  TOKEN_ELEVATION elevation = {};
  DWORD size = 0;
  if (!::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size)) {
    return std::nullopt;
  }
  return elevation.TokenIsElevated != 0;
}

}  // namespace ostrel::platform
