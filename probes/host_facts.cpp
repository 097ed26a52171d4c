#include "probes/host_facts.h"

#include <algorithm>
#include <chrono>

#include "base/text.h"
#include "platform/host.h"
#include "probes/probe_runner.h"

namespace ostrel {
namespace {

// Lower-cases by the Unicode simple mapping as far as it can matter for an ASCII target: ASCII
// letters, and U+0130 (capital I with dot), whose lower case is "i". No other character lowers
// to an ASCII letter, so the rest is kept as it is.
std::string lowerForMatch(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0xC4 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xB0) {
      out.push_back('i');
      ++i;
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// No character but "x" and "X" upper-cases to "X", and only ":" is ":".
bool upperStartsWithXColon(std::string_view s) {
  return s.size() >= 2 && (s[0] == 'x' || s[0] == 'X') && s[1] == ':';
}

std::string dotted(const std::uint8_t* b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

}  // namespace

std::string environmentKind(std::string_view systemDrive, std::string_view systemRoot) {
  if (text::equalFoldAscii(systemDrive, "X:")) return "winpe";
  if (lowerForMatch(systemRoot).find("\\windows") != std::string::npos &&
      upperStartsWithXColon(systemRoot)) {
    return "winpe";
  }
  return "windows";
}

std::string windowsEnvironment() {
  return environmentKind(platform::getEnv("SystemDrive").value_or(""),
                         platform::getEnv("SystemRoot").value_or(""));
}

bool elevationFrom(const Json& probeResult, std::optional<bool> token) {
  if (probeResult.is_object()) {
    auto ok = probeResult.find("ok");
    auto data = probeResult.find("data");
    if (ok != probeResult.end() && ok->is_boolean() && ok->get<bool>() &&
        data != probeResult.end() && data->is_boolean()) {
      return data->get<bool>();
    }
  }
  return token.value_or(false);
}

bool isElevated(std::stop_token stop) {
  Json answer = powershellJSON(std::chrono::seconds(15), kElevationProbe, stop);
  return elevationFrom(answer, platform::tokenIsElevated());
}

std::vector<std::string> ipv4Addresses(const std::vector<platform::NetInterface>& interfaces) {
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  std::vector<std::string> list;
  for (const auto& nic : interfaces) {
    if (!nic.up || nic.loopback) continue;
    for (const auto& ip : nic.addresses) {
      if (ip.size() == 4) {
        list.push_back(dotted(ip.data()));
      } else if (ip.size() == 16 && std::equal(ip.begin(), ip.begin() + 12, kMappedPrefix)) {
        list.push_back(dotted(ip.data() + 12));
      }
    }
  }
  std::sort(list.begin(), list.end());
  return list;
}

std::vector<std::string> localIPs() { return ipv4Addresses(platform::interfaces()); }

}  // namespace ostrel
