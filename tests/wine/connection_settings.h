// The account's Internet Options as the system keeps them: the binary value
// DefaultConnectionSettings under HKCU "...\Internet Settings\Connections". Used by the Windows
// test lane's HTTP client tests and by proxy_settings, which set it as a user would.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel::test {

inline constexpr const wchar_t* kConnectionsKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

// Version 0x46, a counter, the flags (1 direct, 2 a manual proxy, 4 a configuration script),
// then the proxy, the bypass list and the script URL, each a 32-bit length and its bytes, then
// unused fields.
inline std::vector<std::uint8_t> defaultConnectionSettings(const std::string& proxy,
                                                           const std::string& bypass,
                                                           const std::string& script) {
  std::vector<std::uint8_t> bytes;
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto text = [&](const std::string& s) {
    u32(static_cast<std::uint32_t>(s.size()));
    bytes.insert(bytes.end(), s.begin(), s.end());
  };
  std::uint32_t flags = 1;
  if (!proxy.empty()) flags |= 2;
  if (!script.empty()) flags |= 4;
  u32(0x46);
  u32(0);
  u32(flags);
  text(proxy);
  text(bypass);
  text(script);
  bytes.resize(bytes.size() + 32, 0);
  return bytes;
}

}  // namespace ostrel::test
