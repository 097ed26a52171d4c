// Event documents and their delivery: one POST per event to the session's event URL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "protocol/exchange.h"
#include "protocol/session.h"

namespace ostrel {

[[nodiscard]] Json heartbeatEvent(const Session& session, const std::vector<std::string>& localIPs);
[[nodiscard]] Json outputEvent(const Session& session, std::string_view jobId,
                               std::string_view stream, std::string_view chunk);
[[nodiscard]] Json inventoryEvent(const Session& session, std::string_view jobId, Json inventory);
[[nodiscard]] Json completedEvent(const Session& session, std::string_view jobId,
                                  std::int32_t exitCode, std::string_view error);

// The text of an output event whose chunk is raw bytes (written with one U+FFFD per invalid byte),
// made without a DOM: the hot path of script output. The same text writeCanonical makes of
// outputEvent().
[[nodiscard]] std::string outputEventText(std::string_view sessionId, std::string_view jobId,
                                          std::string_view stream, std::string_view chunk);

// Posts one event document, as JSON text or as a DOM written canonically. Errors: the client's
// error, or "event HTTP %d: %s" with up to 1 MiB of the answer body; transient ones are marked
// (Error::transient). Safe to call from several tasks at once.
[[nodiscard]] Result<void> postEventText(Session& session, std::string_view document);
[[nodiscard]] Result<void> postEvent(Session& session, const Json& document);

// Posts outputEventText() of the session.
[[nodiscard]] Result<void> postOutput(Session& session, std::string_view jobId,
                                      std::string_view stream, std::string_view chunk);

// The text printed when a job's completed event could not be delivered:
// "Could not report job completion: %v\n".
[[nodiscard]] std::string completionFailureText(const Error& error);

// Sends the job's completed event once; on failure prints completionFailureText.
void complete(Session& session, std::string_view jobId, std::int32_t exitCode,
              const std::optional<Error>& error);

}  // namespace ostrel
