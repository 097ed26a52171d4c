// Event documents and their delivery: one POST per event to the session's event URL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "protocol/session.h"

namespace ostrel {

[[nodiscard]] Json heartbeatEvent(const Session& session, const std::vector<std::string>& localIPs);
[[nodiscard]] Json outputEvent(const Session& session, std::string_view jobId,
                               std::string_view stream, std::string_view chunk);
[[nodiscard]] Json inventoryEvent(const Session& session, std::string_view jobId, Json inventory);
[[nodiscard]] Json completedEvent(const Session& session, std::string_view jobId,
                                  std::int32_t exitCode, std::string_view error);

// Posts one event document. Errors: the client's error, or "event HTTP %d: %s" with up to 1 MiB
// of the answer body. Safe to call from several tasks at once.
[[nodiscard]] Result<void> postEvent(Session& session, const Json& document);

// Posts an output event whose chunk is raw bytes (written with one U+FFFD per invalid byte)
// without building a DOM: the hot path of script output.
[[nodiscard]] Result<void> postOutput(Session& session, std::string_view jobId,
                                      std::string_view stream, std::string_view chunk);

// Sends the job's completed event; on failure prints "Could not report job completion: %v\n".
void complete(Session& session, std::string_view jobId, std::int32_t exitCode,
              const std::optional<Error>& error);

}  // namespace ostrel
