// The installer's custom actions (a DLL in the MSI's Binary table):
//
//   PrepareConfig  immediate: gathers the configuration properties given to the installation
//                  (SERVER_URL, ENROLLMENT_TOKEN, WORK_DIR, HEARTBEAT_SECONDS, RECONNECT_SECONDS)
//                  into the data of WriteConfig, which is a hidden property: the token goes from
//                  property to file without a command line or a log line on the way.
//   WaitForService immediate, before a new install or an upgrade changes anything: waits (at most
//                  a minute) until no OstrelAgent service is left, so that the one a removal has
//                  just deleted is gone before this installation creates its own. A removal marks
//                  a service that is still stopping for deletion, and the manager deletes it once
//                  its process has ended; Wine's installer removes a service without waiting for
//                  the stop, and a service created meanwhile would vanish with the old one.
//   StopForRemoval immediate, on removal, under Wine only: stops the service and waits (at most
//                  half a minute) until its process has ended. Wine's installer does not wait for
//                  the stop, and then cannot delete the program that is still running; Windows
//                  Installer waits by itself (ServiceControl's Wait).
//   WriteConfig    deferred, as LocalSystem, between InstallServices and StartServices: makes the
//                  configuration folder readable by SYSTEM and Administrators only, merges the
//                  given keys into its agent.json (so an upgrade without properties keeps the file
//                  and the agent id in the work directory), and sets the service's recovery
//                  (restart after a failure, also after a start-up failure) and the quotes around
//                  its program's path.
//   RemoveData     deferred, on removal with REMOVE_DATA=1 (not on an upgrade's removal of the
//                  older version): deletes the folder, agent.json and the work directory with it.
//                  Without it both stay, so that installing again keeps the agent id. (Wine runs an
//                  upgrade's removal of the older version without UPGRADINGPRODUCTCODE, so the
//                  configuration cannot go on an ordinary removal without going on an upgrade too.)
#include <windows.h>

#include <aclapi.h>
#include <msi.h>
#include <msiquery.h>
#include <sddl.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr wchar_t kServiceName[] = L"OstrelAgent";
constexpr wchar_t kFolderName[] = L"Ostrel";
constexpr wchar_t kConfigName[] = L"agent.json";

std::wstring property(MSIHANDLE install, const wchar_t* name) {
  DWORD size = 0;
  wchar_t empty[1] = {};
  if (MsiGetPropertyW(install, name, empty, &size) != ERROR_MORE_DATA) return {};
  std::vector<wchar_t> buf(size + 1);
  size = static_cast<DWORD>(buf.size());
  if (MsiGetPropertyW(install, name, buf.data(), &size) != ERROR_SUCCESS) return {};
  return std::wstring(buf.data(), size);
}

std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// One line in the installer's log (never with a configuration value in it).
void log(MSIHANDLE install, const std::wstring& text) {
  PMSIHANDLE record = MsiCreateRecord(1);
  std::wstring line = L"Ostrel: " + text;
  MsiRecordSetStringW(record, 0, line.c_str());
  MsiProcessMessage(install, INSTALLMESSAGE_INFO, record);
}

// The configuration folder: [CommonAppDataFolder]Ostrel\ (with its trailing backslash).
std::wstring configFolder(MSIHANDLE install) {
  std::wstring common = property(install, L"CommonAppDataFolder");
  if (common.empty()) return {};
  if (common.back() != L'\\') common += L'\\';
  return common + kFolderName + L'\\';
}

bool readFile(const std::wstring& path, std::string& out) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
  CloseHandle(h);
  return true;
}

// Writes `content` to `path` through a temporary file in the same folder, so a reader sees the
// old file or the new one, never a part.
bool replaceFile(const std::wstring& path, const std::string& content) {
  std::wstring temp = path + L".new";
  HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD wrote = 0;
  bool ok = WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &wrote, nullptr) &&
            wrote == content.size() && FlushFileBuffers(h);
  CloseHandle(h);
  if (ok) ok = MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
  if (!ok) DeleteFileW(temp.c_str());
  return ok;
}

// Creates `folder` if needed and gives it a protected DACL: full control for SYSTEM and the
// Administrators group, inherited by everything below (the work directory included), nothing for
// anyone else. The token in agent.json is a secret.
DWORD protectFolder(const std::wstring& folder) {
  if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return GetLastError();
  }
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
                                                            SDDL_REVISION_1, &sd, nullptr)) {
    return GetLastError();
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  std::wstring name = folder;
  DWORD rc = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                   nullptr, nullptr, dacl, nullptr);
  LocalFree(sd);
  return rc;
}

// The service's command line with its program's path in quotes. Wine's installer writes the path
// of the program under "Program Files" bare, which the service manager would try as "C:\Program"
// first (a program anyone who can write to C:\ could place); Windows Installer quotes it already.
DWORD quoteProgramPath(SC_HANDLE service) {
  DWORD size = 0;
  QueryServiceConfigW(service, nullptr, 0, &size);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return GetLastError();
  std::vector<unsigned char> buf(size);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  if (!QueryServiceConfigW(service, config, size, &size)) return GetLastError();
  std::wstring line = config->lpBinaryPathName ? config->lpBinaryPathName : L"";
  if (line.empty() || line.front() == L'"') return ERROR_SUCCESS;
  std::wstring lower = line;
  for (wchar_t& c : lower) c = towlower(c);
  size_t end = lower.find(L".exe");
  if (end == std::wstring::npos) return ERROR_BAD_PATHNAME;
  end += 4;
  std::wstring quoted = L"\"" + line.substr(0, end) + L"\"" + line.substr(end);
  if (!ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                            quoted.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
    return GetLastError();
  }
  return ERROR_SUCCESS;
}

// Restart 5 s after the first and second failure and 60 s after later ones, counting from zero
// again after a day without one; also when the service ends with an error of its own (a start-up
// failure while the network is not up yet, say).
DWORD configureService() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return GetLastError();
  SC_HANDLE service = OpenServiceW(manager, kServiceName,
                                   SERVICE_CHANGE_CONFIG | SERVICE_QUERY_CONFIG | SERVICE_START);
  DWORD rc = ERROR_SUCCESS;
  if (service == nullptr) {
    rc = GetLastError();
  } else {
    SC_ACTION actions[] = {
        {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 60000}};
    SERVICE_FAILURE_ACTIONSW failure{};
    failure.dwResetPeriod = 86400;
    failure.cActions = 3;
    failure.lpsaActions = actions;
    SERVICE_FAILURE_ACTIONS_FLAG flag{};
    flag.fFailureActionsOnNonCrashFailures = TRUE;
    // A system that does not know the flag's level (Wine, say) restarts after crashes only.
    if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure) ||
        (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag) &&
         GetLastError() != ERROR_INVALID_LEVEL)) {
      rc = GetLastError();
    }
    if (rc == ERROR_SUCCESS) rc = quoteProgramPath(service);
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return rc;
}

bool removeTree(const std::wstring& dir) {
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW((dir + L"\\*").c_str(), &entry);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring path = dir + L"\\" + name;
      if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
          !(entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        removeTree(path);
      } else {
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          RemoveDirectoryW(path.c_str());  // a link: removed, never followed
        } else {
          DeleteFileW(path.c_str());
        }
      }
    } while (FindNextFileW(find, &entry));
    FindClose(find);
  }
  return RemoveDirectoryW(dir.c_str());
}

// A deferred action's data, "FOLDER|REST" (FOLDER ends with a backslash): the two parts, or
// nothing when there is no folder.
std::optional<std::pair<std::wstring, std::wstring>> splitActionData(const std::wstring& data) {
  size_t cut = data.find(L'|');
  if (cut == std::wstring::npos || cut == 0) return std::nullopt;
  return std::pair(data.substr(0, cut), data.substr(cut + 1));
}

// Whether `config` has `key` as a non-empty string.
bool hasText(const nlohmann::json& config, const char* key) {
  auto it = config.find(key);
  return it != config.end() && it->is_string() && !it->get<std::string>().empty();
}

}  // namespace

extern "C" __declspec(dllexport) UINT __stdcall PrepareConfig(MSIHANDLE install) {
  try {
    struct Key {
      const wchar_t* property;
      const char* key;
      bool number;
    };
    static const Key keys[] = {
        {L"SERVER_URL", "server_url", false},
        {L"ENROLLMENT_TOKEN", "enrollment_token", false},
        {L"WORK_DIR", "work_dir", false},
        {L"HEARTBEAT_SECONDS", "heartbeat_seconds", true},
        {L"RECONNECT_SECONDS", "reconnect_seconds", true},
    };
    nlohmann::json given = nlohmann::json::object();
    for (const Key& k : keys) {
      std::wstring value = property(install, k.property);
      if (value.empty()) continue;
      if (!k.number) {
        given[k.key] = utf8(value);
        continue;
      }
      // What the agent reads: a 32-bit integer (0 or less gives its default).
      wchar_t* end = nullptr;
      long long n = wcstoll(value.c_str(), &end, 10);
      if (end == value.c_str() || *end != L'\0' || n < INT32_MIN || n > INT32_MAX) {
        log(install, std::wstring(k.property) + L" must be a whole number of seconds");
        return ERROR_INSTALL_FAILURE;
      }
      given[k.key] = n;
    }
    std::wstring folder = configFolder(install);
    if (folder.empty()) return ERROR_INSTALL_FAILURE;
    // The data of each deferred action: the folder, a '|' (which no Windows path holds), then
    // the keys to set, or whether all data goes.
    std::wstring write = folder + L"|" + wide(given.dump());
    std::wstring remove = folder + L"|" + (property(install, L"REMOVE_DATA") == L"1" ? L"1" : L"0");
    UINT rc = MsiSetPropertyW(install, L"WriteConfig", write.c_str());
    if (rc == ERROR_SUCCESS) rc = MsiSetPropertyW(install, L"RemoveData", remove.c_str());
    return rc;
  } catch (...) {
    return ERROR_INSTALL_FAILURE;
  }
}

extern "C" __declspec(dllexport) UINT __stdcall WaitForService(MSIHANDLE install) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return ERROR_SUCCESS;  // InstallServices will say what is wrong
  bool gone = false;
  for (int i = 0; i < 300 && !gone; ++i) {
    SC_HANDLE service = OpenServiceW(manager, kServiceName, SERVICE_QUERY_STATUS);
    if (service == nullptr) {
      gone = GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST;
      if (!gone) break;
    } else {
      CloseServiceHandle(service);
      Sleep(200);
    }
  }
  CloseServiceHandle(manager);
  if (!gone) log(install, L"a service named OstrelAgent is still there; installing over it");
  return ERROR_SUCCESS;
}

extern "C" __declspec(dllexport) UINT __stdcall StopForRemoval(MSIHANDLE) {
  HKEY wine = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Wine", 0, KEY_READ, &wine) != ERROR_SUCCESS) {
    return ERROR_SUCCESS;
  }
  RegCloseKey(wine);
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return ERROR_SUCCESS;
  SC_HANDLE service = OpenServiceW(manager, kServiceName, SERVICE_QUERY_STATUS | SERVICE_STOP);
  if (service != nullptr) {
    SERVICE_STATUS_PROCESS status{};
    DWORD size = 0;
    if (QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                             sizeof status, &size) &&
        status.dwCurrentState != SERVICE_STOPPED && status.dwProcessId != 0) {
      HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, status.dwProcessId);
      SERVICE_STATUS stopped{};
      ControlService(service, SERVICE_CONTROL_STOP, &stopped);
      if (process != nullptr) {
        WaitForSingleObject(process, 30000);
        CloseHandle(process);
      }
    }
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return ERROR_SUCCESS;
}

extern "C" __declspec(dllexport) UINT __stdcall WriteConfig(MSIHANDLE install) {
  try {
    auto parts = splitActionData(property(install, L"CustomActionData"));
    if (!parts) return ERROR_INSTALL_FAILURE;
    const auto& [folder, settings] = *parts;
    nlohmann::json given = nlohmann::json::parse(utf8(settings));

    std::wstring dir = folder.substr(0, folder.size() - 1);
    if (DWORD rc = protectFolder(dir); rc != ERROR_SUCCESS) {
      log(install,
          L"could not protect the configuration folder (error " + std::to_wstring(rc) + L")");
      return ERROR_INSTALL_FAILURE;
    }
    std::wstring path = folder + kConfigName;
    std::string old;
    nlohmann::json config = nlohmann::json::object();
    if (readFile(path, old)) {
      nlohmann::json parsed = nlohmann::json::parse(old, nullptr, false);
      if (parsed.is_object()) {
        config = parsed;
      } else {
        log(install, L"the existing agent.json is not a JSON object: it is replaced");
      }
    }
    for (auto& [key, value] : given.items()) config[key] = value;
    // The work directory (the agent id, the jobs, the log) sits next to the configuration.
    if (!hasText(config, "work_dir")) config["work_dir"] = utf8(folder + L"work");
    if (!hasText(config, "enrollment_token")) {
      log(install, L"ENROLLMENT_TOKEN is required (no enrollment token in " + path + L")");
      return ERROR_INSTALL_FAILURE;
    }
    if (!replaceFile(path, config.dump(2) + "\n")) {
      log(install,
          L"could not write " + path + L" (error " + std::to_wstring(GetLastError()) + L")");
      return ERROR_INSTALL_FAILURE;
    }
    if (DWORD rc = configureService(); rc != ERROR_SUCCESS) {
      log(install, L"could not configure the service (error " + std::to_wstring(rc) + L")");
      return ERROR_INSTALL_FAILURE;
    }
    return ERROR_SUCCESS;
  } catch (...) {
    return ERROR_INSTALL_FAILURE;
  }
}

extern "C" __declspec(dllexport) UINT __stdcall RemoveData(MSIHANDLE install) {
  try {
    auto parts = splitActionData(property(install, L"CustomActionData"));
    if (!parts) return ERROR_SUCCESS;
    const auto& [folder, removeData] = *parts;
    if (removeData == L"1") removeTree(folder.substr(0, folder.size() - 1));
    return ERROR_SUCCESS;  // what is left is the operator's to remove; removal goes on
  } catch (...) {
    return ERROR_SUCCESS;
  }
}
