#include "identity/machine_id.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/constants.h"
#include "base/paths.h"
#include "base/text.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace ostrel {
namespace {

constexpr std::string_view kIdFileName = "agent-id.txt";
// More than any identifier needs: a larger file, like a link, a pipe or a device in its place,
// is taken as unreadable.
constexpr std::size_t kMaxIdFileBytes = 4096;

// Decodes the UTF-8 character at `s[i]`. Returns its length in bytes and stores the code point,
// or returns 0 when the bytes there are not a valid sequence (overlong forms, surrogates and
// values above U+10FFFF included).
std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t& out) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t length;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + length > s.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return length;
}

bool isUnicodeSpace(char32_t c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The fields of a line: the pieces between runs of white space.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < line.size();) {
    char32_t c = 0;
    std::size_t length = decodeUtf8(line, i, c);
    bool space = length != 0 && isUnicodeSpace(c);
    if (length == 0) length = 1;
    if (space) {
      if (start != std::string_view::npos) out.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += length;
  }
  if (start != std::string_view::npos) out.push_back(line.substr(start));
  return out;
}

// 16 random bytes; should the system's source fail, bytes from the clocks, so that the
// identifier still differs from run to run.
std::array<std::uint8_t, 16> randomSuffixBytes() {
  std::array<std::uint8_t, 16> bytes{};
  if (platform::randomBytes(bytes.data(), bytes.size())) return bytes;
  auto wall =
      static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  auto mono =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  for (int k = 0; k < 8; ++k) {
    bytes[k] = static_cast<std::uint8_t>(wall >> (8 * k));
    bytes[8 + k] = static_cast<std::uint8_t>(mono >> (8 * k));
  }
  return bytes;
}

// The identifier file's content when it is a small regular file (and, with `onlyAgentOwned`, one
// that belongs to the agent's side; `foreign` is set when it does not); nothing otherwise.
std::optional<std::string> readIdFile(const std::string& path, bool onlyAgentOwned, bool& foreign) {
  auto file = platform::openReadableFile(path);
  if (!file) return std::nullopt;
  if (onlyAgentOwned) {
    auto owned = platform::ownedByAgentSide(*file);
    if (!owned || !*owned) {
      foreign = true;
      return std::nullopt;
    }
  }
  auto content = platform::readPrefix(*file, kMaxIdFileBytes + 1);
  if (!content || content->size() > kMaxIdFileBytes) return std::nullopt;
  return std::move(*content);
}

}  // namespace

char sanitize(char32_t c) {
  bool keep =
      c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  return keep ? static_cast<char>(c) : '-';
}

std::string sanitizeHostName(std::string_view hostName) {
  std::string prefix;
  prefix.reserve(hostName.size());
  for (std::size_t i = 0; i < hostName.size();) {
    char32_t c = 0;
    std::size_t length = decodeUtf8(hostName, i, c);
    if (length == 0) {
      prefix.push_back('-');  // one "-" per byte that can't be decoded
      i += 1;
    } else {
      prefix.push_back(sanitize(c));
      i += length;
    }
  }
  return prefix;
}

std::string identitySeed(std::string_view hostName, std::string_view guid) {
  std::string seed =
      std::string(hostName) + "|" + std::string(kArchitecture) + "|" + std::string(guid);
  if (seed.back() == '|') {
    auto bytes = randomSuffixBytes();
    seed += encodeBase64UrlRaw(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  return seed;
}

std::string deriveMachineId(std::string_view hostName, std::string_view guid) {
  platform::Sha256Digest digest = platform::sha256(identitySeed(hostName, guid));
  std::string hex =
      text::hexLower(std::string_view(reinterpret_cast<const char*>(digest.data()), 8));
  return sanitizeHostName(hostName) + "-" + std::string(kArchitecture) + "-" + hex;
}

std::string machineGuidFromOutput(std::string_view output) {
  while (true) {
    std::size_t end = output.find('\n');
    auto parts = fields(output.substr(0, end));
    if (parts.size() >= 3 && text::equalFoldAscii(parts.front(), "MachineGuid")) {
      return std::string(parts.back());
    }
    if (end == std::string_view::npos) return "";
    output.remove_prefix(end + 1);
  }
}

std::string machineGuid() {
  return machineGuidFromOutput(platform::commandOutput(
      std::chrono::seconds(10), "reg.exe",
      {"query", "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "/v", "MachineGuid"}));
}

std::string persistentMachineID(std::string_view workDir, std::string_view hostName,
                                bool onlyAgentOwnedFile) {
  (void)platform::createDirectories(workDir);  // a failure shows up as a failed write below
  std::string path = paths::join(workDir, kIdFileName);
  bool foreign = false;
  if (auto content = readIdFile(path, onlyAgentOwnedFile, foreign)) {
    std::string_view id = text::trimSpace(*content);
    if (!id.empty()) return std::string(id);
  }
  std::string id = deriveMachineId(hostName, machineGuid());
  // Someone else's file would stay theirs when rewritten in place: a new one is made instead.
  if (foreign) (void)platform::removeAll(path);
  (void)platform::writeFile(path, id + "\r\n");  // a read-only work directory still gets an id
  return id;
}

}  // namespace ostrel
