// Stop requests on POSIX: SIGTERM and SIGINT, blocked everywhere and taken by one waiting task.
#include "platform/stop_requests.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>
#include <utility>

#include "base/task.h"
#include "platform/posix/posix_support.h"

namespace ostrel::platform {
namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

struct StopListener::Impl {
  sigset_t previous{};  // the making task's mask before
  pthread_t maker{};    // the task that made the listener
  std::atomic<bool> closing{false};
  std::thread waiter;
};

StopListener::StopListener(std::function<void(const StopRequest&)> onStop)
    : impl_(std::make_unique<Impl>()) {
  sigset_t set = stopSignals();
  impl_->maker = ::pthread_self();
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, &impl_->previous); rc != 0) {
    error_ = Error{posixError("block SIGTERM and SIGINT", rc).text};
    return;
  }
  Impl* impl = impl_.get();
  Result<std::thread> started = startThread([impl, onStop = std::move(onStop)] {
    sigset_t wanted = stopSignals();
    for (;;) {
      int signal = 0;
      if (::sigwait(&wanted, &signal) != 0) continue;
      if (impl->closing) return;
      onStop(StopRequest{});
    }
  });
  if (!started) {
    ::pthread_sigmask(SIG_SETMASK, &impl_->previous, nullptr);
    error_ = Error{"could not start the task that waits for stop signals: " + started.error().text};
    return;
  }
  impl_->waiter = std::move(*started);
}

StopListener::~StopListener() {
  if (!impl_->waiter.joinable()) return;
  impl_->closing = true;
  // The waiter has the signal blocked and waits for it: this one ends its wait.
  ::pthread_kill(impl_->waiter.native_handle(), SIGTERM);
  impl_->waiter.join();
  if (::pthread_equal(::pthread_self(), impl_->maker)) {
    ::pthread_sigmask(SIG_SETMASK, &impl_->previous, nullptr);
  }
}

}  // namespace ostrel::platform
