#include "platform/stop_requests.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <semaphore>
#include <stop_token>
#include <thread>
#include <type_traits>

#ifndef _WIN32
#include <signal.h>
#include <unistd.h>
#endif

namespace ostrel::platform {
namespace {

#ifndef _WIN32
// SIGTERM and SIGINT sent to the process call onStop and end nothing. The signals are sent in a
// child process whose only task is the test's, as the listener must be made before other tasks.
TEST(StopListenerDeathTest, SignalsCallOnStopInsteadOfEndingTheProcess) {
  EXPECT_EXIT(
      {
        std::atomic<int> calls{0};
        {
          StopListener listener([&calls](const StopRequest&) { ++calls; });
          if (listener.error()) std::_Exit(2);
          ::kill(::getpid(), SIGTERM);
          ::kill(::getpid(), SIGINT);
          auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
          while (calls < 2 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }
        std::_Exit(calls == 2 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}
#endif

#if defined(_WIN32) && defined(__GLIBCXX__)
// The Windows build waits in a POSIX semaphore (winpthreads), never in libstdc++ 12's pool of
// waiters whose wake-up can be lost (CMakeLists.txt: _GLIBCXX_USE_POSIX_SEMAPHORE).
static_assert(std::is_same_v<std::__semaphore_impl, std::__platform_semaphore>);
#endif

// A stop callback destroyed while another task runs it waits for that run to end (in
// std::binary_semaphore): many times over, that wait always ends. Under Wine this is the stress
// loop for the lost wake-up of MinGW's libstdc++ 12.
TEST(StopCallback, DestroyedWhileItRunsOnAnotherTaskAlwaysReturns) {
  auto loop = std::async(std::launch::async, [] {
    for (int i = 0; i < 1000; ++i) {
      std::stop_source source;
      std::atomic<bool> entered{false};
      std::atomic<bool> destroying{false};
      // Runs on the requesting task until the destructor has begun, then a moment longer.
      auto run = [&] {
        entered = true;
        while (!destroying) std::this_thread::yield();
        for (int k = 0; k < 20; ++k) std::this_thread::yield();
      };
      std::optional<std::stop_callback<decltype(run)>> callback;
      callback.emplace(source.get_token(), run);
      std::thread requester([&] { source.request_stop(); });
      while (!entered) std::this_thread::yield();
      destroying = true;
      callback.reset();  // waits for the callback's run to end
      requester.join();
    }
  });
  if (loop.wait_for(std::chrono::minutes(3)) != std::future_status::ready) {
    ADD_FAILURE() << "a stop callback's destructor never returned";
    std::_Exit(1);  // a task is stuck for ever: nothing else can be trusted
  }
}

}  // namespace
}  // namespace ostrel::platform
