// Starting a task (a thread) without the process depending on it: a system that has no thread to
// give fails that one piece of work, never the whole agent.
#pragma once

#include <functional>
#include <thread>

#include "base/error.h"

namespace ostrel {

// Starts `body` on a new thread. Fails with the system's text when no thread could be started.
[[nodiscard]] Result<std::thread> startThread(std::function<void()> body);

// How a piece of code starts its tasks; tests hand in one that fails.
using StartTask = std::function<Result<std::thread>(std::function<void()> body)>;

}  // namespace ostrel
