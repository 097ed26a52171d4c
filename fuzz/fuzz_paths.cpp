// Path rules: cleaning is idempotent, and a path that passes the attached-file checks lands
// inside the job directory once joined to it (or on the directory itself).
#include <cstdint>
#include <string>
#include <string_view>

#include "base/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace paths = ostrel::paths;
  std::string path(reinterpret_cast<const char*>(data), size);

  std::string once = paths::clean(path);
  if (paths::clean(once) != once) __builtin_trap();

  // The attached-file checks.
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  std::string cleaned = paths::clean(path);
  if (cleaned == "." || paths::isAbsolute(cleaned) || cleaned == ".." ||
      cleaned.starts_with("..\\")) {
    return 0;
  }
  const std::string base = "C:\\work\\job";
  std::string target = paths::join(base, cleaned);
  auto rel = paths::relative(base, target);
  if (!rel || rel->starts_with("..")) return 0;
  // Inside, or the job directory itself (a rooted "\\" names it; writing a file there fails).
  if (target != base && !target.starts_with(base + "\\")) __builtin_trap();
  return 0;
}
