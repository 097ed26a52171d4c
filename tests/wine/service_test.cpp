// service_test: ostrel-agent.exe under the Service Control Manager (Windows lane). Run by
// tests/e2e/wine_service, which starts the development server with one job queued, trusts its
// CA in the test's own Wine prefix and writes the configurations. This program is an ordinary
// program of that prefix for as long as the services run (Wine ends a prefix's services once
// none runs). It creates each service with the Win32 calls, starts and stops it, and checks what
// the manager reports and what the agent wrote to its log.
//
// Environment (Windows paths):
//   OSTREL_AGENT_EXE    the agent
//   OSTREL_SERVICE_DIR  holds agent.json (work directory work\), no-token.json (work directory
//                       no-token-work\, no enrollment token); the queued job creates job-started
//                       in it once it runs
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::wstring env(const wchar_t* name) {
  wchar_t buf[32768];
  DWORD n = GetEnvironmentVariableW(name, buf, 32768);
  return n > 0 && n < 32768 ? std::wstring(buf, n) : std::wstring();
}

// The whole file, or empty when it cannot be read (yet). Shared with the agent, which may be
// writing it.
std::string readFile(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  std::string out;
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
  CloseHandle(h);
  return out;
}

// Polls `condition` until it holds or `bound` has passed; whether it held.
template <typename F>
bool waitFor(std::chrono::milliseconds bound, F condition) {
  const auto end = Clock::now() + bound;
  while (!condition()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(200ms);
  }
  return true;
}

// Owns one handle, closed with `Close`.
template <typename H, BOOL(WINAPI* Close)(H)>
struct Owned {
  H h = nullptr;
  Owned() = default;
  explicit Owned(H handle) : h(handle) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (h != nullptr) Close(h);
  }
};
using ServiceHandle = Owned<SC_HANDLE, &CloseServiceHandle>;
using ProcessHandle = Owned<HANDLE, &CloseHandle>;

std::string stateText(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED:
      return "STOPPED";
    case SERVICE_START_PENDING:
      return "START_PENDING";
    case SERVICE_STOP_PENDING:
      return "STOP_PENDING";
    case SERVICE_RUNNING:
      return "RUNNING";
    default:
      return "state " + std::to_string(state);
  }
}

// One service for the agent, created by the constructor (a leftover of an interrupted run is
// stopped and deleted first) and deleted by the destructor, whatever the test's outcome.
class AgentService {
 public:
  AgentService(const std::wstring& name, const std::wstring& binaryPath) : name_(name) {
    manager_.h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager_.h == nullptr) {
      error_ = "OpenSCManagerW failed: " + std::to_string(GetLastError());
      return;
    }
    removeLeftover();
    service_.h =
        CreateServiceW(manager_.h, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS,
                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                       binaryPath.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (service_.h == nullptr) error_ = "CreateServiceW failed: " + std::to_string(GetLastError());
  }
  AgentService(const AgentService&) = delete;
  AgentService& operator=(const AgentService&) = delete;
  // Stops and deletes the service; the handles close after it, the service's first.
  ~AgentService() {
    if (service_.h == nullptr) return;
    SERVICE_STATUS status{};
    if (QueryServiceStatus(service_.h, &status) && status.dwCurrentState != SERVICE_STOPPED) {
      ControlService(service_.h, SERVICE_CONTROL_STOP, &status);
      (void)waitForState(SERVICE_STOPPED, 30s);
    }
    DeleteService(service_.h);
  }

  // Empty when the service was created.
  const std::string& error() const { return error_; }
  SC_HANDLE get() const { return service_.h; }

  SERVICE_STATUS_PROCESS status() const {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service_.h, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                              sizeof status, &needed)) {
      status.dwCurrentState = 0;
    }
    return status;
  }

  // Waits until the service is in `state`, or has stopped, or `bound` has passed; the last
  // status seen.
  SERVICE_STATUS_PROCESS waitForState(DWORD state, std::chrono::milliseconds bound) const {
    SERVICE_STATUS_PROCESS last{};
    waitFor(bound, [&] {
      last = status();
      return last.dwCurrentState == state || last.dwCurrentState == SERVICE_STOPPED;
    });
    return last;
  }

 private:
  void removeLeftover() {
    ServiceHandle old(OpenServiceW(manager_.h, name_.c_str(), SERVICE_ALL_ACCESS));
    if (old.h == nullptr) return;
    SERVICE_STATUS status{};
    ControlService(old.h, SERVICE_CONTROL_STOP, &status);
    waitFor(30s, [&] {
      return QueryServiceStatus(old.h, &status) && status.dwCurrentState == SERVICE_STOPPED;
    });
    DeleteService(old.h);
  }

  std::wstring name_;
  ServiceHandle manager_;
  ServiceHandle service_;  // closed before the manager
  std::string error_;
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent = env(L"OSTREL_AGENT_EXE");
    dir = env(L"OSTREL_SERVICE_DIR");
    if (agent.empty() || dir.empty()) {
      GTEST_SKIP() << "OSTREL_AGENT_EXE and OSTREL_SERVICE_DIR are set by tests/e2e/wine_service";
    }
  }

  // The service's command line: the agent and its configuration, each quoted.
  std::wstring binaryPath(const std::wstring& config) const {
    return L"\"" + agent + L"\" -config \"" + dir + L"\\" + config + L"\"";
  }

  std::wstring agent;
  std::wstring dir;
};

TEST_F(ServiceTest, StartsRunsAJobAndStopsInOrder) {
  AgentService service(L"OstrelAgentTest", binaryPath(L"agent.json"));
  ASSERT_EQ(service.error(), "");
  ASSERT_TRUE(StartServiceW(service.get(), 0, nullptr)) << "StartServiceW: " << GetLastError();

  SERVICE_STATUS_PROCESS running = service.waitForState(SERVICE_RUNNING, 60s);
  ASSERT_EQ(stateText(running.dwCurrentState), "RUNNING")
      << "exit code " << running.dwWin32ExitCode << ", service-specific "
      << running.dwServiceSpecificExitCode << "\n"
      << readFile(dir + L"\\work\\agent.log");
  ProcessHandle process(
      OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, running.dwProcessId));
  ASSERT_NE(process.h, nullptr) << "OpenProcess: " << GetLastError();

  // Enrolled (the banner's last line), then the queued job runs.
  const std::wstring log = dir + L"\\work\\agent.log";
  ASSERT_TRUE(waitFor(180s, [&] { return readFile(log).find("\nExpires: ") != std::string::npos; }))
      << readFile(log);
  ASSERT_TRUE(waitFor(120s, [&] {
    return GetFileAttributesW((dir + L"\\job-started").c_str()) != INVALID_FILE_ATTRIBUTES;
  })) << readFile(log);

  SERVICE_STATUS control{};
  ASSERT_TRUE(ControlService(service.get(), SERVICE_CONTROL_STOP, &control))
      << "ControlService: " << GetLastError();
  SERVICE_STATUS_PROCESS stopped = service.waitForState(SERVICE_STOPPED, 30s);
  EXPECT_EQ(stateText(stopped.dwCurrentState), "STOPPED");
  EXPECT_EQ(stopped.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(stopped.dwServiceSpecificExitCode, 0u);
  // The process itself ends too, with status 0.
  EXPECT_EQ(WaitForSingleObject(process.h, 30000), WAIT_OBJECT_0);
  DWORD exitCode = STILL_ACTIVE;
  EXPECT_TRUE(GetExitCodeProcess(process.h, &exitCode));
  EXPECT_EQ(exitCode, 0u);

  const std::string text = readFile(log);
  for (const char* line : {"Nuvik Ostrel Agent ", "\nSession: s-", "\nMode: portable-ostrel\n",
                           "\nExpires: ", "\nStopping\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " not in agent.log:\n" << text;
  }
}

// There is no console to ask for the enrollment token: the service ends at once, the reason in
// its log.
TEST_F(ServiceTest, StartUpFailureEndsWithItsServiceSpecificCodeAndLogsTheReason) {
  AgentService service(L"OstrelAgentTestNoToken", binaryPath(L"no-token.json"));
  ASSERT_EQ(service.error(), "");
  ASSERT_TRUE(StartServiceW(service.get(), 0, nullptr)) << "StartServiceW: " << GetLastError();
  SERVICE_STATUS_PROCESS stopped = service.waitForState(SERVICE_STOPPED, 60s);
  EXPECT_EQ(stateText(stopped.dwCurrentState), "STOPPED");
  EXPECT_EQ(stopped.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(stopped.dwServiceSpecificExitCode, 1u);
  EXPECT_EQ(readFile(dir + L"\\no-token-work\\agent.log"), "enrollment token is required\n");
}

}  // namespace
