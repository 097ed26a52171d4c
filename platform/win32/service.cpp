// The Windows service: StartServiceCtrlDispatcherW on the main thread, the body on the service's
// own thread (ServiceMain), controls on the dispatcher's.
#include "platform/service.h"

#include <mutex>
#include <optional>
#include <utility>

#include "platform/console.h"
#include "platform/win32/windows_support.h"
// After windows.h, which it needs.
#include <tlhelp32.h>

namespace ostrel::platform {
namespace {

// How long the manager is told to wait before it may give up on a start or a stop. The agent is
// configured within seconds and stops within ten.
constexpr DWORD kStartWaitHint = 30000;
constexpr DWORD kStopWaitHint = 15000;

class Service final : public ServiceStatus {
 public:
  Service(const std::function<int(ServiceStatus&)>& body, std::function<void()> onStop)
      : body_(body), onStop_(std::move(onStop)) {}

  void run() {
    handle_ = ::RegisterServiceCtrlHandlerExW(L"", &Service::onControl, this);
    if (handle_ == nullptr) {
      result_ = 1;
      return;
    }
    // A service process has no console of its own; the system's logoff and shutdown events for
    // it are ignored, as the manager's SHUTDOWN control says when to stop.
    ::SetConsoleCtrlHandler(&Service::ignoreConsoleEvents, TRUE);
    report(SERVICE_START_PENDING, kStartWaitHint);
    result_ = body_(*this);
    stopped(result_);
  }

  void stopped(int result) override {
    // Whoever sees STOPPED may read the log at once (and the process may end right after): what
    // the agent said is written first.
    flushConsole();
    std::lock_guard lock(mu_);
    if (status_.dwCurrentState == SERVICE_STOPPED) return;
    status_.dwCurrentState = SERVICE_STOPPED;
    status_.dwControlsAccepted = 0;
    status_.dwWaitHint = 0;
    status_.dwCheckPoint = 0;
    status_.dwWin32ExitCode = result == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    status_.dwServiceSpecificExitCode = static_cast<DWORD>(result);
    ::SetServiceStatus(handle_, &status_);
  }

  void running() override {
    std::lock_guard lock(mu_);
    if (status_.dwCurrentState != SERVICE_START_PENDING) return;
    status_.dwCurrentState = SERVICE_RUNNING;
    // PRESHUTDOWN: at a shutdown the manager waits for the stop (up to the service's preshutdown
    // time-out), where SHUTDOWN shares some 20 s among every service.
    status_.dwControlsAccepted =
        SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PRESHUTDOWN | SERVICE_ACCEPT_SHUTDOWN;
    status_.dwWaitHint = 0;
    status_.dwCheckPoint = 0;
    ::SetServiceStatus(handle_, &status_);
  }

  int result() const { return result_; }

 private:
  void report(DWORD state, DWORD waitHint) {
    std::lock_guard lock(mu_);
    status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status_.dwCurrentState = state;
    status_.dwControlsAccepted = 0;
    status_.dwWin32ExitCode = NO_ERROR;
    status_.dwWaitHint = waitHint;
    status_.dwCheckPoint = 1;
    ::SetServiceStatus(handle_, &status_);
  }

  void stopPending() {
    std::lock_guard lock(mu_);
    if (status_.dwCurrentState == SERVICE_STOPPED) return;
    status_.dwCurrentState = SERVICE_STOP_PENDING;
    status_.dwControlsAccepted = 0;
    status_.dwWaitHint = kStopWaitHint;
    ++status_.dwCheckPoint;
    ::SetServiceStatus(handle_, &status_);
  }

  static DWORD WINAPI onControl(DWORD control, DWORD, void*, void* context) {
    auto* self = static_cast<Service*>(context);
    switch (control) {
      case SERVICE_CONTROL_STOP:
      case SERVICE_CONTROL_PRESHUTDOWN:
      case SERVICE_CONTROL_SHUTDOWN:
        self->stopPending();
        self->onStop_();
        return NO_ERROR;
      case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
      default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
  }

  static BOOL WINAPI ignoreConsoleEvents(DWORD type) {
    return type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT;
  }

  const std::function<int(ServiceStatus&)>& body_;
  std::function<void()> onStop_;
  SERVICE_STATUS_HANDLE handle_ = nullptr;
  std::mutex mu_;
  SERVICE_STATUS status_{};
  int result_ = 0;
};

// Whether the parent process is the Service Control Manager (services.exe), which starts every
// service process itself. Any other parent means a console run: the dispatcher is then not
// asked at all, as some systems (Wine) answer it only after a ten-second wait.
bool startedByServiceManager() {
  ScopedHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return true;  // cannot tell: ask the dispatcher
  const DWORD self = ::GetCurrentProcessId();
  std::optional<DWORD> parent;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == self) {
      parent = entry.th32ParentProcessID;
      break;
    }
  }
  if (!parent) return true;  // cannot tell: ask the dispatcher
  // The list names each process by its file name alone.
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == *parent) {
      return ::CompareStringOrdinal(entry.szExeFile, -1, L"services.exe", -1, TRUE) == CSTR_EQUAL;
    }
  }
  return false;  // no parent, or it is gone: the manager never goes
}

// The one service of the process, for ServiceMain, which takes no context.
Service* theService = nullptr;

void WINAPI serviceMain(DWORD, LPWSTR*) {
  if (theService != nullptr) theService->run();
}

}  // namespace

Result<std::optional<int>> runAsService(const std::function<int(ServiceStatus&)>& body,
                                        std::function<void()> onStop) {
  if (!startedByServiceManager()) return std::optional<int>();
  Service service(body, std::move(onStop));
  theService = &service;
  wchar_t name[] = L"";
  SERVICE_TABLE_ENTRYW table[] = {{name, &serviceMain}, {nullptr, nullptr}};
  BOOL dispatched = ::StartServiceCtrlDispatcherW(table);
  DWORD error = dispatched ? NO_ERROR : ::GetLastError();
  theService = nullptr;
  if (dispatched) return std::optional<int>(service.result());
  if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return std::optional<int>();
  return fail(windowsError("StartServiceCtrlDispatcherW", error));
}

}  // namespace ostrel::platform
