#include "platform/stop_requests.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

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
          StopListener listener([&calls] { ++calls; });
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

}  // namespace
}  // namespace ostrel::platform
