#include "platform/wow64.h"

#include "base/paths.h"

namespace ostrel::platform {

std::optional<std::string> sysnativeDirectory(std::string_view dir, std::string_view windowsDir) {
  if (!paths::isAbsolute(dir) || !paths::isAbsolute(windowsDir)) return std::nullopt;
  auto inside = paths::relative(paths::join(windowsDir, "System32"), dir);
  if (!inside) return std::nullopt;
  const std::string& rest = *inside;
  if (rest == ".." || rest.rfind("..\\", 0) == 0) return std::nullopt;
  std::string native = paths::join(windowsDir, "Sysnative");
  return rest == "." ? native : paths::join(native, rest);
}

std::optional<std::string> system32WorkDirectoryRefusal(std::string_view dir,
                                                        std::string_view windowsDir) {
  if (!sysnativeDirectory(dir, windowsDir)) return std::nullopt;
  return "the 32-bit agent cannot run jobs from " + std::string(dir) +
         ": 64-bit programs see another folder there (System32) than it does (SysWOW64); set "
         "work_dir elsewhere, or run the 64-bit agent";
}

}  // namespace ostrel::platform
