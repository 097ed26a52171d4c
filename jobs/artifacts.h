// Job artifact collection: uploads the files a script left in its artifacts directory.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "jobs/job_report.h"
#include "platform/fs.h"
#include "protocol/artifact.h"  // kMaxArtifactBytes

namespace ostrel {

inline constexpr int kMaxArtifactsPerJob = 20;
// Failed uploads do not count toward kMaxArtifactsPerJob, so they are bounded on their own: after
// this many, no further file is tried (each attempt may take the whole request deadline).
inline constexpr int kMaxFailedArtifactUploads = 20;

// The extension of an artifact name: from its last "." to the end, unless a "/" or "\" comes
// after that dot; "" when there is none.
[[nodiscard]] std::string_view artifactExtension(std::string_view name);

// The media type of an artifact name: the system's registered type for the lower-cased
// extension, else the built-in table, else "application/octet-stream".
[[nodiscard]] std::string artifactMediaType(std::string_view name);

// The built-in row for a lower-case extension with its dot, or "" when there is none.
[[nodiscard]] std::string_view builtinMediaType(std::string_view extension);

// Uploads one file as an artifact: (artifact name, media type, the file open for reading).
using ArtifactUploadFn = std::function<Result<void>(
    std::string_view name, std::string_view mediaType, platform::ReadableFile& file)>;

// Walks `artifactsDir` (depth first, names in byte order, links neither followed nor uploaded)
// and hands each regular file, opened in the directory where it was listed, to `upload`, while
// fewer than 20 uploads have succeeded and when the file holds at most kMaxArtifactBytes. An entry
// whose name is no Windows file name (a POSIX name holding "\" or ":") has no artifact name: it is
// skipped, a directory with everything in it, with the error "artifact <name> skipped: name not
// allowed on Windows". Every entry is visited; problems do not stop the walk, and the first one
// is returned. The walk stays on one file system: a directory with another one mounted on it is
// not entered (its error is recorded), and an artifacts directory that is itself such a mount
// gives "artifacts path is on another file system". After kMaxFailedArtifactUploads failed uploads
// no further file is tried, and the error returned ends with "; 20 uploads failed, N files not
// tried" when N files were left. A missing directory is no error.
[[nodiscard]] Result<void> collectArtifacts(std::string_view artifactsDir,
                                            const ArtifactUploadFn& upload);

// collectArtifacts with each file reported as an artifact of the job.
[[nodiscard]] Result<void> uploadJobArtifacts(JobReport& report, std::string_view artifactsDir);

}  // namespace ostrel
