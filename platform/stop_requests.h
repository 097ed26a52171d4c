// Requests from outside to stop the process: SIGTERM and SIGINT on POSIX; Ctrl+C, Ctrl+Break and
// closing the console (or shutdown) on Windows. A service's STOP and SHUTDOWN come through
// platform/service.h instead.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace ostrel::platform {

// One request: how long the system lets the process run once it has asked, when it does not wait
// for the process (closing the console, a shutdown: kConsoleCloseTime); none when it waits.
struct StopRequest {
  std::optional<std::chrono::milliseconds> allowed;
};

// What Windows allows a console process after CTRL_CLOSE_EVENT or CTRL_SHUTDOWN_EVENT before it
// ends it (the handler's documented time-out).
inline constexpr std::chrono::milliseconds kConsoleCloseTime{5000};

// While a listener lives, those requests no longer end the process: each one calls `onStop`, on
// a task that is not the one that made the listener. `onStop` must return quickly (it requests a
// std::stop_source); it may be called more than once. One listener at a time per process.
//
// POSIX: the two signals are blocked on the task that makes the listener and on every task it
// starts afterwards (make it before starting any), and a task of the listener's own waits for
// them, so no other system call is ever interrupted; children start with them unblocked.
// Windows: closing the console or a shutdown ends the process as soon as the console handler
// returns, so for those the handler holds on until the listener is destroyed (the process has
// done its stop) or the system's own time is up, and `onStop` is told that time. A log-off is
// ignored (a process of SYSTEM gets it for every user's log-off; one that loads user32 gets
// neither it nor the shutdown event, which is why the agent never loads user32).
class StopListener {
 public:
  explicit StopListener(std::function<void(const StopRequest&)> onStop);
  ~StopListener();
  StopListener(const StopListener&) = delete;
  StopListener& operator=(const StopListener&) = delete;

  // Why the process could not listen (the requests then keep their default effect).
  [[nodiscard]] const std::optional<Error>& error() const { return error_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::optional<Error> error_;
};

}  // namespace ostrel::platform
