// Stop requests on Windows: the console's control events, through one console control handler.
#include "platform/stop_requests.h"

#include <mutex>
#include <utility>

#include "platform/win32/windows_support.h"

namespace ostrel::platform {
namespace {

// The handler's state lives as long as the process: the system calls the handler on a thread of
// its own, which may still be running when the listener goes.
struct HandlerState {
  std::mutex mu;
  std::function<void(const StopRequest&)> onStop;  // empty while no listener lives
  HANDLE released = nullptr;                       // manual-reset event, set when the listener goes
};

HandlerState& state() {
  static HandlerState* s = [] {
    auto* created = new HandlerState;
    created->released = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return created;
  }();
  return *s;
}

BOOL WINAPI onControl(DWORD type) {
  HandlerState& s = state();
  bool ends = false;  // the process ends when this handler returns
  StopRequest request;
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      break;
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      ends = true;
      request.allowed = kConsoleCloseTime;
      break;
    case CTRL_LOGOFF_EVENT:
      // Some user logged off; a process of SYSTEM is told of every one. Not a stop.
      return TRUE;
    default:
      return FALSE;  // anything newer: the default handling
  }
  {
    std::lock_guard lock(s.mu);
    if (!s.onStop) return FALSE;
    s.onStop(request);
  }
  if (ends && s.released) ::WaitForSingleObject(s.released, INFINITE);
  return TRUE;
}

}  // namespace

struct StopListener::Impl {
  bool installed = false;
};

StopListener::StopListener(std::function<void(const StopRequest&)> onStop)
    : impl_(std::make_unique<Impl>()) {
  HandlerState& s = state();
  {
    std::lock_guard lock(s.mu);
    s.onStop = std::move(onStop);
    if (s.released) ::ResetEvent(s.released);
  }
  if (!::SetConsoleCtrlHandler(&onControl, TRUE)) {
    error_ = windowsError("SetConsoleCtrlHandler", ::GetLastError());
    std::lock_guard lock(s.mu);
    s.onStop = nullptr;
    return;
  }
  impl_->installed = true;
}

StopListener::~StopListener() {
  if (!impl_->installed) return;
  HandlerState& s = state();
  ::SetConsoleCtrlHandler(&onControl, FALSE);
  {
    std::lock_guard lock(s.mu);
    s.onStop = nullptr;
  }
  if (s.released) ::SetEvent(s.released);
}

}  // namespace ostrel::platform
