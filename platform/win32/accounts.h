// Accounts on Windows, for the file backend: the agent's own account and the text form of a SID.
#pragma once

#include <windows.h>

#include <string>
#include <utility>

#include "base/error.h"

namespace ostrel::platform {

// Frees what LocalAlloc gave (security descriptors and SID texts from the conversion functions).
struct LocalMemory {
  LocalMemory() = default;
  LocalMemory(LocalMemory&& other) noexcept : p(std::exchange(other.p, nullptr)) {}
  LocalMemory& operator=(LocalMemory&&) = delete;
  LocalMemory(const LocalMemory&) = delete;
  ~LocalMemory() {
    if (p != nullptr) ::LocalFree(p);
  }
  void* p = nullptr;
};

// The S-1-... text of `sid`; "" when it cannot be made.
[[nodiscard]] std::string sidText(PSID sid);

// The account the agent runs as, in the S-1-... form.
[[nodiscard]] Result<std::string> processUserSid();

}  // namespace ostrel::platform
