// proxy_settings: sets or clears the proxy settings a Windows machine keeps, the way an
// administrator would, for the Windows test lane's end-to-end tests of how the agent finds its
// proxy.
//
// Usage:
//   proxy_settings machine PROXY [BYPASS]   the machine's WinHTTP proxy, as `netsh winhttp set
//                                           proxy` writes it
//   proxy_settings script URL               a configuration script named in the account's Internet
//                                           Options (the binary value DefaultConnectionSettings)
//   proxy_settings clear                    neither: the machine's proxy set to none, the
//                                           account's value removed
#include <windows.h>

#include <shellapi.h>
#include <winhttp.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/wine/connection_settings.h"

namespace {

using ostrel::test::kConnectionsKey;

std::vector<std::wstring> arguments() {
  std::vector<std::wstring> items;
  int n = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &n);
  for (int i = 0; i < n; ++i) items.emplace_back(argv[i]);
  LocalFree(argv);
  return items;
}

int failWith(const char* what, DWORD code) {
  std::fprintf(stderr, "proxy_settings: %s failed (error %lu)\n", what,
               static_cast<unsigned long>(code));
  return 1;
}

bool setMachineProxy(DWORD access, std::wstring proxy, std::wstring bypass) {
  WINHTTP_PROXY_INFO info{access, proxy.empty() ? nullptr : proxy.data(),
                          bypass.empty() ? nullptr : bypass.data()};
  return WinHttpSetDefaultProxyConfiguration(&info);
}

// Names `url` as the configuration script in the account's Internet Options.
int setScript(const std::wstring& url) {
  auto bytes = ostrel::test::defaultConnectionSettings("", "", std::string(url.begin(), url.end()));
  HKEY key = nullptr;
  LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, kConnectionsKey, 0, nullptr, 0, KEY_SET_VALUE,
                               nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return failWith("opening the Internet Options key", rc);
  rc = RegSetValueExW(key, L"DefaultConnectionSettings", 0, REG_BINARY, bytes.data(),
                      static_cast<DWORD>(bytes.size()));
  RegCloseKey(key);
  return rc == ERROR_SUCCESS ? 0 : failWith("writing DefaultConnectionSettings", rc);
}

int clear() {
  if (!setMachineProxy(WINHTTP_ACCESS_TYPE_NO_PROXY, L"", L"")) {
    return failWith("clearing the machine's proxy", GetLastError());
  }
  HKEY key = nullptr;
  LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, kConnectionsKey, 0, KEY_SET_VALUE, &key);
  if (rc == ERROR_FILE_NOT_FOUND) return 0;
  if (rc != ERROR_SUCCESS) return failWith("opening the Internet Options key", rc);
  rc = RegDeleteValueW(key, L"DefaultConnectionSettings");
  RegCloseKey(key);
  return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND
             ? 0
             : failWith("removing DefaultConnectionSettings", rc);
}

}  // namespace

int main() {
  auto args = arguments();
  if (args.size() >= 3 && args.size() <= 4 && args[1] == L"machine") {
    if (!setMachineProxy(WINHTTP_ACCESS_TYPE_NAMED_PROXY, args[2],
                         args.size() == 4 ? args[3] : L"")) {
      return failWith("setting the machine's proxy", GetLastError());
    }
    return 0;
  }
  if (args.size() == 3 && args[1] == L"script") return setScript(args[2]);
  if (args.size() == 2 && args[1] == L"clear") return clear();
  std::fprintf(stderr, "usage: proxy_settings machine PROXY [BYPASS] | script URL | clear\n");
  return 2;
}
