// What the file system offers on top of each backend's primitives, the same on every build.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/fs.h"

namespace ostrel::platform {

Result<std::string> readPrefix(ReadableFile& file, std::size_t limit) {
  std::string out;
  if (limit == 0) return out;
  out.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(
      file.size(), 0, static_cast<std::int64_t>(std::min<std::size_t>(limit, 1 << 20)))));
  auto read = file.readBlocks(std::min<std::size_t>(limit, 65536), [&](std::string_view block) {
    out.append(block.substr(0, limit - out.size()));
    return out.size() < limit;
  });
  if (!read) return fail(read.error());
  return out;
}

Result<std::string> readFilePrefix(std::string_view path, std::size_t limit) {
  auto file = openReadableFile(path);
  if (!file) return fail(file.error());
  return readPrefix(*file, limit);
}

}  // namespace ostrel::platform
