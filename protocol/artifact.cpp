#include "protocol/artifact.h"

#include <algorithm>

#include "base/base64.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/units.h"
#include "platform/fs.h"
#include "protocol/exchange.h"

namespace ostrel {

std::string artifactTooLargeText(std::string_view name) {
  static_assert(kMaxArtifactBytes % kMiB == 0, "the text names the limit in whole MiB");
  return "artifact " + std::string(name) + " exceeds " + std::to_string(kMaxArtifactBytes / kMiB) +
         " MiB";
}
namespace {

// Read size of one block of a file: a multiple of 3, so each block's base64 joins the previous
// one's without padding in between.
constexpr std::size_t kFileBlock = 3 * 64 * 1024;

void appendDocumentHead(std::string& document) { document += "{\"content_base64\":\""; }

void appendDocumentTail(std::string& document, std::string_view sessionId, std::string_view jobId,
                        std::string_view name, std::string_view contentType) {
  document += "\",\"content_type\":";
  appendJsonString(document, contentType);
  document += ",\"job_id\":";
  appendJsonString(document, jobId);
  document += ",\"name\":";
  appendJsonString(document, name);
  document += ",\"session_id\":";
  appendJsonString(document, sessionId);
  document += '}';
}

// Room for the members other than the content: every byte may become a six-byte escape.
std::size_t tailCapacity(std::string_view sessionId, std::string_view jobId, std::string_view name,
                         std::string_view contentType) {
  return 80 + 6 * (sessionId.size() + jobId.size() + name.size() + contentType.size());
}

}  // namespace

Result<void> postArtifactDocument(Session& session, std::string_view document) {
  return postSessionDocument(session.client, session.enrollment.ArtifactURL,
                             session.enrollment.SessionToken, document, "artifact ",
                             session.cutoff);
}

std::string artifactDocument(std::string_view sessionId, std::string_view jobId,
                             std::string_view name, std::string_view contentType,
                             std::string_view bytes) {
  std::string document;
  document.reserve(base64Length(bytes.size()) + tailCapacity(sessionId, jobId, name, contentType));
  appendDocumentHead(document);
  appendBase64(document, bytes);
  appendDocumentTail(document, sessionId, jobId, name, contentType);
  return document;
}

Result<void> uploadArtifact(Session& session, std::string_view jobId, std::string_view name,
                            std::string_view contentType, std::string_view bytes) {
  const std::string& sessionId = session.enrollment.SessionID;
  return postArtifactDocument(session,
                              artifactDocument(sessionId, jobId, name, contentType, bytes));
}

Result<void> uploadArtifactFile(Session& session, std::string_view jobId, std::string_view name,
                                std::string_view contentType, std::string_view path) {
  auto file = platform::openReadableFile(path);
  if (!file) return fail(file.error());
  return uploadArtifactFile(session, jobId, name, contentType, *file);
}

Result<void> uploadArtifactFile(Session& session, std::string_view jobId, std::string_view name,
                                std::string_view contentType, platform::ReadableFile& file) {
  auto document =
      artifactFileDocument(session.enrollment.SessionID, jobId, name, contentType, file);
  if (!document) return fail(document.error());
  return postArtifactDocument(session, *document);
}

Result<std::string> artifactFileDocument(std::string_view sessionId, std::string_view jobId,
                                         std::string_view name, std::string_view contentType,
                                         platform::ReadableFile& file) {
  std::string document;
  // Sized for the whole document up front, so the base64 text is written straight into it.
  const auto expected =
      static_cast<std::size_t>(std::clamp<std::int64_t>(file.size(), 0, kMaxArtifactBytes));
  document.reserve(base64Length(expected) + tailCapacity(sessionId, jobId, name, contentType));
  appendDocumentHead(document);
  // The file may have grown since it was looked at (a process the script left behind may still
  // write to it): the cap holds for what is actually read.
  std::int64_t total = 0;
  bool tooLarge = false;
  auto read = file.readBlocks(kFileBlock, [&](std::string_view block) {
    total += static_cast<std::int64_t>(block.size());
    if (total > kMaxArtifactBytes) {
      tooLarge = true;
      return false;
    }
    appendBase64(document, block);
    return true;
  });
  if (!read) return fail(read.error());
  if (tooLarge) return fail(artifactTooLargeText(paths::baseName(file.path())));
  appendDocumentTail(document, sessionId, jobId, name, contentType);
  return document;
}

}  // namespace ostrel
