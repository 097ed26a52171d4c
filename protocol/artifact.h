// Artifact upload: one JSON document per artifact, one POST to the session's artifact URL.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/fs.h"
#include "protocol/session.h"

namespace ostrel {

// The artifact document, written straight from the bytes: the base64 text goes directly into the
// JSON text (members content_base64, content_type, job_id, name, session_id).
[[nodiscard]] std::string artifactDocument(std::string_view sessionId, std::string_view jobId,
                                           std::string_view name, std::string_view contentType,
                                           std::string_view bytes);

// Uploads `bytes` as one artifact. Errors: the client's, or "artifact HTTP %d: %s".
[[nodiscard]] Result<void> uploadArtifact(Session& session, std::string_view jobId,
                                          std::string_view name, std::string_view contentType,
                                          std::string_view bytes);

// The largest artifact the agent sends: 10 MiB.
inline constexpr std::int64_t kMaxArtifactBytes = 10485760;

// The same for a file, encoded into the document block by block as it is read, so the file's
// bytes, their base64 text and the document are never all held at once. Only a regular file is
// read (a link at the path is refused), and never more than kMaxArtifactBytes of it: a larger
// file fails with "artifact <file name> exceeds 10 MiB". File errors are the file system's text.
[[nodiscard]] Result<void> uploadArtifactFile(Session& session, std::string_view jobId,
                                              std::string_view name, std::string_view contentType,
                                              std::string_view path);
// The same for a file already open (a walk opens each file where it listed it).
[[nodiscard]] Result<void> uploadArtifactFile(Session& session, std::string_view jobId,
                                              std::string_view name, std::string_view contentType,
                                              platform::ReadableFile& file);

}  // namespace ostrel
