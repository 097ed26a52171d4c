#include "jobs/artifacts.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "base/paths.h"
#include "base/text.h"
#include "platform/fs.h"
#include "platform/media_types.h"
#include "protocol/artifact.h"

namespace ostrel {

namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

// Sorted by extension for binary search.
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kBuiltinMediaTypes = {{
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
}};

}  // namespace

std::string_view artifactExtension(std::string_view name) {
  for (std::size_t i = name.size(); i-- > 0;) {
    char c = name[i];
    if (c == '.') return name.substr(i);
    if (c == '/' || c == '\\') break;
  }
  return {};
}

std::string_view builtinMediaType(std::string_view extension) {
  auto it = std::lower_bound(kBuiltinMediaTypes.begin(), kBuiltinMediaTypes.end(), extension,
                             [](const auto& row, std::string_view key) { return row.first < key; });
  if (it != kBuiltinMediaTypes.end() && it->first == extension) return it->second;
  return {};
}

std::string artifactMediaType(std::string_view name) {
  std::string_view extension = artifactExtension(name);
  if (extension.empty()) return std::string(kOctetStream);
  std::string lower = text::toLowerAscii(extension);
  if (std::optional<std::string> registered = platform::systemMediaType(lower)) {
    if (!registered->empty()) return *registered;
  }
  std::string_view builtin = builtinMediaType(lower);
  return std::string(builtin.empty() ? kOctetStream : builtin);
}

Result<void> collectArtifacts(std::string_view artifactsDir, const ArtifactUploadFn& upload) {
  Result<platform::FileInfo> root = platform::statPath(artifactsDir);
  if (!root) {
    if (root.error().notFound) return {};
    return fail(root.error());
  }
  if (root->type != platform::FileType::Directory) {
    return fail("artifacts path is not a directory");
  }

  int uploaded = 0;
  std::optional<Error> firstError;
  auto record = [&](Error error) {
    if (!firstError) firstError = std::move(error);
  };
  platform::walkTree(artifactsDir, [&](const platform::WalkEntry& entry) {
    if (entry.error) {
      record(*entry.error);
      return;
    }
    // Directories are walked into; links are not followed, so neither they nor what they point
    // to are uploaded; other kinds (pipes, devices) could block or never end when read.
    if (entry.info.type != platform::FileType::Regular) return;
    if (uploaded >= kMaxArtifactsPerJob) return;
    if (entry.info.size > kMaxArtifactBytes) {
      record(Error{"artifact " + paths::baseName(entry.path) + " exceeds 10 MiB"});
      return;
    }
    Result<std::string> relative = paths::relative(artifactsDir, entry.path);
    std::string name = relative ? *relative : paths::baseName(entry.path);
    std::string mediaType = artifactMediaType(name);
    std::replace(name.begin(), name.end(), '\\', '/');
    if (Result<void> sent = upload(name, mediaType, entry.path); sent) {
      ++uploaded;
    } else {
      record(sent.error());
    }
  });
  if (firstError) return fail(std::move(*firstError));
  return {};
}

Result<void> uploadJobArtifacts(Agent& agent, std::string_view jobId,
                                std::string_view artifactsDir) {
  return collectArtifacts(artifactsDir, [&](std::string_view name, std::string_view mediaType,
                                            std::string_view path) {
    return uploadArtifactFile(agent, jobId, name, mediaType, path);
  });
}

}  // namespace ostrel
