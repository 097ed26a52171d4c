// Proxy selection from the standard environment variables, shared by both HTTP backends so that
// they choose alike.
//
// NO_PROXY is a comma-separated list; blanks around entries are ignored, and so is letter case:
//   "*"                 no proxy for any host
//   "example.com"       the host example.com and every subdomain of it
//   ".example.com"      subdomains only ("*.example.com" means the same)
//   "10.1.2.3", "::1"   that address; "10.0.0.0/8", "fd00::/8" every address in the block
//   any of these with ":port" ("[::1]:8443" for IPv6): only for that port
// "localhost" and loopback addresses are never sent through a proxy: a proxy cannot reach the
// agent's own loopback interface.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "base/url.h"
#include "platform/host.h"
#include "platform/http.h"
#include "platform/proxy_choice.h"

namespace ostrel::platform {
namespace {

using Getenv = ProxySettings::Getenv;

std::string firstNonEmpty(Getenv getenv, const char* upper, const char* lower,
                          std::string* which = nullptr) {
  for (const char* name : {upper, lower}) {
    if (auto v = getenv(name); v && !v->empty()) {
      if (which != nullptr) *which = name;
      return *v;
    }
  }
  return "";
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An address as 16 bytes (IPv4 mapped into ::ffff:0:0/96) and its family.
struct Ip {
  std::array<std::uint8_t, 16> bytes{};
  bool v4 = false;
};

std::optional<std::uint32_t> parseDecimal(std::string_view s, std::uint32_t max) {
  if (s.empty() || s.size() > 3) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v > max || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  return v;
}

bool parseIpv4(std::string_view s, std::uint8_t* out) {
  for (int i = 0; i < 4; ++i) {
    std::size_t dot = i < 3 ? s.find('.') : s.size();
    if (dot == std::string_view::npos) return false;
    auto v = parseDecimal(s.substr(0, dot), 255);
    if (!v) return false;
    out[i] = static_cast<std::uint8_t>(*v);
    s = i < 3 ? s.substr(dot + 1) : std::string_view();
  }
  return true;
}

std::optional<Ip> parseIp(std::string_view s) {
  Ip ip;
  if (s.find(':') == std::string_view::npos) {
    ip.v4 = true;
    ip.bytes[10] = ip.bytes[11] = 0xff;
    if (!parseIpv4(s, ip.bytes.data() + 12)) return std::nullopt;
    return ip;
  }
  // IPv6: groups of up to four hex digits, one "::" at most, an IPv4 tail allowed.
  std::vector<std::uint16_t> head, tailGroups;
  std::vector<std::uint16_t>* groups = &head;
  bool gap = false;
  std::size_t i = 0;
  if (s.starts_with("::")) {
    gap = true;
    groups = &tailGroups;
    i = 2;
  }
  while (i < s.size()) {
    std::size_t end = s.find(':', i);
    std::string_view part = s.substr(i, end == std::string_view::npos ? s.npos : end - i);
    if (part.find('.') != std::string_view::npos && end == std::string_view::npos) {
      std::uint8_t v4[4];
      if (!parseIpv4(part, v4)) return std::nullopt;
      groups->push_back(static_cast<std::uint16_t>(v4[0] << 8 | v4[1]));
      groups->push_back(static_cast<std::uint16_t>(v4[2] << 8 | v4[3]));
      break;
    }
    if (part.empty() || part.size() > 4) return std::nullopt;
    std::uint16_t v = 0;
    for (char c : part) {
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return std::nullopt;
      v = static_cast<std::uint16_t>(v * 16 + d);
    }
    groups->push_back(v);
    if (end == std::string_view::npos) break;
    if (s.substr(end, 2) == "::") {
      if (gap) return std::nullopt;
      gap = true;
      groups = &tailGroups;
      i = end + 2;
      if (i == s.size()) break;
    } else {
      i = end + 1;
      if (i == s.size()) return std::nullopt;
    }
  }
  std::size_t total = head.size() + tailGroups.size();
  if (gap ? total > 7 : total != 8) return std::nullopt;
  // The groups in place: the head first, the tail at the end, zeros in the gap.
  std::array<std::uint16_t, 8> all{};
  std::copy(head.begin(), head.end(), all.begin());
  std::copy(tailGroups.begin(), tailGroups.end(), all.end() - tailGroups.size());
  for (std::size_t g = 0; g < all.size(); ++g) {
    ip.bytes[2 * g] = static_cast<std::uint8_t>(all[g] >> 8);
    ip.bytes[2 * g + 1] = static_cast<std::uint8_t>(all[g]);
  }
  return ip;
}

bool isLoopback(const Ip& ip) {
  if (ip.v4) return ip.bytes[12] == 127;
  for (int i = 0; i < 15; ++i) {
    if (ip.bytes[i] != 0) return false;
  }
  return ip.bytes[15] == 1;
}

bool inBlock(const Ip& ip, const Ip& net, int prefixBits) {
  if (ip.v4 != net.v4) return false;
  int bits = net.v4 ? 96 + prefixBits : prefixBits;
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((ip.bytes[i] & mask) != (net.bytes[i] & mask)) return false;
  }
  return true;
}

// Splits "host:port", "[v6]:port", "[v6]" or a bare IPv6 address into host and port text.
void splitHostPort(std::string_view entry, std::string_view& host, std::string_view& port) {
  port = {};
  if (entry.starts_with('[')) {
    std::size_t close = entry.find(']');
    host = entry.substr(1, close == std::string_view::npos ? entry.npos : close - 1);
    if (close != std::string_view::npos && entry.substr(close + 1).starts_with(':')) {
      port = entry.substr(close + 2);
    }
    return;
  }
  std::size_t colon = entry.find(':');
  if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
    return;
  }
  host = entry;
}

bool matchesNoProxy(std::string_view noProxy, const std::string& host, int port) {
  std::optional<Ip> hostIp = parseIp(host);
  std::string portText = std::to_string(port);
  while (!noProxy.empty()) {
    std::size_t comma = noProxy.find(',');
    std::string entry = lower(trim(noProxy.substr(0, comma)));
    noProxy = comma == std::string_view::npos ? std::string_view() : noProxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (std::size_t slash = entry.find('/'); slash != std::string::npos) {
      auto net = parseIp(std::string_view(entry).substr(0, slash));
      auto bits = parseDecimal(std::string_view(entry).substr(slash + 1), 128);
      if (hostIp && net && bits && *bits <= (net->v4 ? 32u : 128u) &&
          inBlock(*hostIp, *net, static_cast<int>(*bits))) {
        return true;
      }
      continue;
    }
    std::string_view entryHost, entryPort;
    splitHostPort(entry, entryHost, entryPort);
    if (!entryPort.empty() && entryPort != portText) continue;
    if (auto ip = parseIp(entryHost)) {
      if (hostIp && hostIp->bytes == ip->bytes) return true;
      continue;
    }
    if (entryHost.starts_with("*.")) entryHost.remove_prefix(1);
    if (entryHost.empty()) continue;
    if (entryHost.front() == '.') {
      if (host.size() > entryHost.size() && host.ends_with(entryHost)) return true;
    } else if (host == entryHost || (host.size() > entryHost.size() && host.ends_with(entryHost) &&
                                     host[host.size() - entryHost.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

// "%XX" escapes decoded; a "%" without two hexadecimal digits stays as written.
std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = text::hexValue(s[i + 1]);
      int lo = text::hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

ProxyEndpoint splitProxyCredentials(std::string_view proxy) {
  ProxyEndpoint out;
  std::size_t schemeEnd = proxy.find("://");
  std::size_t authorityStart = schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3;
  std::size_t authorityEnd = proxy.find_first_of("/?#", authorityStart);
  if (authorityEnd == std::string_view::npos) authorityEnd = proxy.size();
  std::string_view authority = proxy.substr(authorityStart, authorityEnd - authorityStart);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) {
    out.url = std::string(proxy);
    return out;
  }
  std::string_view userinfo = authority.substr(0, at);
  std::size_t colon = userinfo.find(':');
  out.username = percentDecode(userinfo.substr(0, colon));
  if (colon != std::string_view::npos) out.password = percentDecode(userinfo.substr(colon + 1));
  out.url = std::string(proxy.substr(0, authorityStart));
  out.url.append(authority.substr(at + 1));
  out.url.append(proxy.substr(authorityEnd));
  return out;
}

ProxySettings ProxySettings::fromEnvironment(Getenv getenv) {
  if (getenv == nullptr) getenv = &getEnv;
  ProxySettings settings;
  settings.https_ = firstNonEmpty(getenv, "HTTPS_PROXY", "https_proxy", &settings.httpsName_);
  settings.http_ = firstNonEmpty(getenv, "HTTP_PROXY", "http_proxy", &settings.httpName_);
  settings.noProxy_ = firstNonEmpty(getenv, "NO_PROXY", "no_proxy");
  return settings;
}

std::string ProxySettings::forUrl(std::string_view url) const {
  if (https_.empty() && http_.empty()) return "";
  auto parsed = parseUrl(url);
  if (!parsed) return "";
  std::string proxy = parsed->scheme == "https" ? https_ : http_;
  if (proxy.empty()) return "";
  const std::string& host = parsed->host;
  if (host == "localhost") return "";
  if (auto ip = parseIp(host); ip && isLoopback(*ip)) return "";
  if (matchesNoProxy(noProxy_, host, parsed->effectivePort())) return "";
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

bool isLoopbackHost(std::string_view host) {
  if (text::equalFoldAscii(host, "localhost")) return true;
  auto ip = parseIp(host);
  return ip && isLoopback(*ip);
}

bool ProxySettings::decides(std::string_view url) const {
  auto parsed = parseUrl(url);
  if (!parsed) return !https_.empty() || !http_.empty();
  return parsed->scheme == "https" ? !https_.empty() : !http_.empty();
}

std::string ProxySettings::sourceFor(std::string_view url) const {
  auto parsed = parseUrl(url);
  const std::string& name = parsed && parsed->scheme == "http" ? httpName_ : httpsName_;
  return name.empty() ? std::string() : "environment variable " + name;
}

}  // namespace ostrel::platform
