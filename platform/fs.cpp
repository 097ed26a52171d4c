// What the file system offers on top of each backend's primitives, the same on every build: the
// reading of an open file (the walk and the removal are platform/file_tree.cpp).
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/fs.h"
#include "platform/fs_backend.h"

namespace ostrel::platform {

Result<void> ReadableFile::readBlocks(std::size_t blockSize,
                                      const std::function<bool(std::string_view)>& consume) {
  if (!native_.valid()) return fail("read " + path_ + ": file not open");
  std::string block(blockSize, '\0');
  for (;;) {
    std::size_t filled = 0;
    while (filled < blockSize) {
      auto got = fs_backend::readSome(native_, block.data() + filled, blockSize - filled, path_);
      if (!got) return fail(got.error());
      if (*got == 0) break;
      filled += *got;
    }
    if (filled > 0 && !consume(std::string_view(block.data(), filled))) return {};
    if (filled < blockSize) return {};
  }
}

Result<void> ensurePrivateDirectory(std::string_view path) {
  auto held = holdPrivateDirectory(path);
  if (!held) return fail(held.error());
  return {};
}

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

}  // namespace ostrel::platform
