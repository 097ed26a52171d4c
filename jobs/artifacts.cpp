#include "jobs/artifacts.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// A name as a warning shows it: control characters, which would break the warning's line, as "?".
std::string printable(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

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
    if (root.error().notFound()) return {};
    return fail(root.error());
  }
  if (root->type != platform::FileType::Directory) {
    return fail("artifacts path is not a directory");
  }
  // A disk mounted there is not the job's to hand over; the walk below stays on the root's own
  // file system.
  if (Result<bool> mounted = platform::isMountedHere(artifactsDir); mounted && *mounted) {
    return fail("artifacts path is on another file system");
  }

  int uploaded = 0;
  int failed = 0;
  std::uint64_t untried = 0;  // files left once too many uploads had failed
  std::optional<Error> firstError;
  auto record = [&](Error error) {
    if (!firstError) firstError = std::move(error);
  };
  // The artifact name's elements for the directories above the entry, from the names exactly as
  // listed; and the depth of a directory being skipped with everything in it.
  std::vector<std::string> parentNames;
  int skippedDepth = 0;
  platform::walkTree(artifactsDir, [&](const platform::WalkEntry& entry) {
    if (skippedDepth > 0 && entry.depth > skippedDepth) return;
    skippedDepth = 0;
    if (entry.depth > 0) parentNames.resize(static_cast<std::size_t>(entry.depth - 1));
    const bool directory = entry.info.type == platform::FileType::Directory;
    // A name Windows could not hold has no artifact name of its own: "a\b" would read as a path.
    if (entry.depth > 0 && (directory || entry.info.type == platform::FileType::Regular) &&
        !paths::isWindowsFileName(entry.name)) {
      if (directory) skippedDepth = entry.depth;
      if (uploaded < kMaxArtifactsPerJob) {
        record(
            Error{"artifact " + printable(entry.name) + " skipped: name not allowed on Windows"});
      }
      return;
    }
    if (entry.error) {
      record(*entry.error);
      return;
    }
    if (directory) {
      if (entry.depth > 0) parentNames.push_back(entry.name);
      return;
    }
    // Links are not followed, so neither they nor what they point to are uploaded; other kinds
    // (pipes, devices) could block or never end when read.
    if (entry.info.type != platform::FileType::Regular) return;
    if (uploaded >= kMaxArtifactsPerJob) return;
    if (entry.info.size > kMaxArtifactBytes) {
      record(Error{"artifact " + entry.name + " exceeds 10 MiB"});
      return;
    }
    if (failed >= kMaxFailedArtifactUploads) {
      ++untried;
      return;
    }
    std::string name;
    for (const std::string& parent : parentNames) name += parent + "/";
    name += entry.name;
    std::string mediaType = artifactMediaType(name);
    Result<platform::ReadableFile> file = platform::openWalkedFile(entry);
    if (!file) {
      record(file.error());
      return;
    }
    if (Result<void> sent = upload(name, mediaType, *file); sent) {
      ++uploaded;
    } else {
      ++failed;
      record(sent.error());
    }
  });
  if (firstError && untried > 0) {
    firstError->text += "; " + std::to_string(failed) + " uploads failed, " +
                        std::to_string(untried) + (untried == 1 ? " file" : " files") +
                        " not tried";
  }
  if (firstError) return fail(std::move(*firstError));
  return {};
}

Result<void> uploadJobArtifacts(JobReporter& reporter, const JobRun& job,
                                std::string_view artifactsDir) {
  return collectArtifacts(artifactsDir, [&](std::string_view name, std::string_view mediaType,
                                            platform::ReadableFile& file) {
    return reporter.artifactFile(job, name, mediaType, file);
  });
}

}  // namespace ostrel
