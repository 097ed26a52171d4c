// Artifact upload: one JSON document per artifact, one POST to the session's artifact URL.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/fs.h"
#include "protocol/exchange.h"
#include "protocol/session.h"

namespace ostrel {

// The artifact document, written straight from the bytes: the base64 text goes directly into the
// JSON text (members content_base64, content_type, job_id, name, session_id).
[[nodiscard]] std::string artifactDocument(std::string_view sessionId, std::string_view jobId,
                                           std::string_view name, std::string_view contentType,
                                           std::string_view bytes);

// Posts one artifact document. Errors: the client's, or "artifact HTTP %d: %s"; transient ones are
// marked (Error::transient).
[[nodiscard]] Result<void> postArtifactDocument(Session& session, std::string_view document);

// Uploads `bytes` as one artifact: postArtifactDocument of artifactDocument.
[[nodiscard]] Result<void> uploadArtifact(Session& session, std::string_view jobId,
                                          std::string_view name, std::string_view contentType,
                                          std::string_view bytes);

// The largest artifact the agent sends: 10 MiB.
inline constexpr std::int64_t kMaxArtifactBytes = 10485760;

// The artifact document of a file already open (a walk opens each file where it listed it),
// encoded block by block as it is read, so the file's bytes, their base64 text and the document
// are never all held at once. Never more than kMaxArtifactBytes are read: a larger file fails with
// "artifact <file name> exceeds 10 MiB". File errors are the file system's text.
[[nodiscard]] Result<std::string> artifactFileDocument(std::string_view sessionId,
                                                       std::string_view jobId,
                                                       std::string_view name,
                                                       std::string_view contentType,
                                                       platform::ReadableFile& file);

// Uploads a file as one artifact: artifactFileDocument, then postArtifactDocument. Only a regular
// file is read (a link at the path is refused).
[[nodiscard]] Result<void> uploadArtifactFile(Session& session, std::string_view jobId,
                                              std::string_view name, std::string_view contentType,
                                              std::string_view path);
// The same for a file already open.
[[nodiscard]] Result<void> uploadArtifactFile(Session& session, std::string_view jobId,
                                              std::string_view name, std::string_view contentType,
                                              platform::ReadableFile& file);

}  // namespace ostrel
