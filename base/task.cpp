/*
 * Wraps thread creation so that a std::system_error from the system becomes a failed Result.
 */
#include "base/task.h"

#include <system_error>
#include <utility>

namespace ostrel {

Result<std::thread> startThread(std::function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
}

}  // namespace ostrel
