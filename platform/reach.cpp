// The bound on a name resolution, written once for both systems: the system's resolver takes no
// deadline, so it runs on a task of its own and the caller waits for it until the deadline.
#include "platform/reach.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/reach_backend.h"

namespace ostrel::platform {
namespace {

// What a resolution running on its own task leaves for whoever still waits for it.
struct Resolution {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Result<std::vector<std::string>> answer = fail("timed out");
};

}  // namespace

Result<std::vector<std::string>> resolveName(const std::string& host, Deadline deadline) {
  auto state = std::make_shared<Resolution>();
  try {
    std::thread([state, host] {
      auto answer = reach_backend::lookUp(host);
      std::lock_guard lock(state->mu);
      state->answer = std::move(answer);
      state->done = true;
      state->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return reach_backend::lookUp(host);  // no task to spare: resolve here, unbounded
  }
  std::unique_lock lock(state->mu);
  if (!state->cv.wait_until(lock, deadline, [&] { return state->done; })) return fail("timed out");
  return state->answer;
}

}  // namespace ostrel::platform
