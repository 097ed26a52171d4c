#include "jobs/attached_files.h"

#include <algorithm>
#include <string>

#include "base/base64.h"
#include "base/paths.h"
#include "platform/fs.h"

namespace ostrel {

namespace {

constexpr std::string_view kUnsafePath = "unsafe attached file path";
constexpr std::string_view kEscapes = "attached file escapes job directory";

}  // namespace

Result<std::string> attachedFileTarget(std::string_view jobDir, std::string_view path) {
  std::string backslashed(path);
  std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
  std::string cleaned = paths::clean(backslashed);
  if (cleaned == "." || paths::isAbsolute(cleaned) || cleaned == ".." ||
      cleaned.starts_with("..\\")) {
    return fail(std::string(kUnsafePath));
  }
  std::string target = paths::join(jobDir, cleaned);
  Result<std::string> rel = paths::relative(jobDir, target);
  if (!rel || rel->starts_with("..")) return fail(std::string(kEscapes));
  return target;
}

Result<void> writeSafeFile(std::string_view jobDir, std::string_view path,
                           std::string_view contentBase64) {
  Result<std::string> target = attachedFileTarget(jobDir, path);
  if (!target) return fail(target.error());
  Result<std::string> bytes = decodeBase64(contentBase64);
  if (!bytes) return fail(bytes.error());
  std::string parent = paths::join(*target, "..");
  if (Result<void> made = platform::createDirectories(parent); !made) return made;
  return platform::writeFile(*target, *bytes);
}

}  // namespace ostrel
