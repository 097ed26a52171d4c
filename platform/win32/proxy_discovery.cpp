#include "platform/win32/proxy_discovery.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>

#include "base/url.h"
#include "platform/win32/windows_support.h"

namespace ostrel::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kScriptBound{30};
constexpr std::size_t kKeptAnswers = 64;

// A string WinHTTP allocated for the caller, freed with GlobalFree.
std::string takeGlobal(LPWSTR s) {
  if (s == nullptr) return std::string();
  std::string out = narrow(s);
  GlobalFree(s);
  return out;
}

std::string scriptErrorText(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT:
      return "the script could not be downloaded";
    case ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT:
      return "the script has an error";
    case ERROR_WINHTTP_AUTODETECTION_FAILED:
      return "no configuration script was found";
    case ERROR_WINHTTP_TIMEOUT:
      return "timed out";
    default:
      return "WinHTTP error " + std::to_string(code);
  }
}

// The machine's WinHTTP proxy (what `netsh winhttp set proxy` writes).
MachineProxySetting machineSetting() {
  MachineProxySetting out;
  WINHTTP_PROXY_INFO info{};
  if (!WinHttpGetDefaultProxyConfiguration(&info)) return out;
  std::string proxy = takeGlobal(info.lpszProxy);
  std::string bypass = takeGlobal(info.lpszProxyBypass);
  if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
    out.proxy = winHttpProxyList(proxy);
    if (!out.proxy.empty()) {
      out.kind = MachineProxySetting::Kind::Named;
      out.bypass = winHttpBypassList(bypass);
      out.source = "machine WinHTTP proxy";
    }
  }
  return out;
}

// The account's Internet Options: a configuration script, else a manual proxy.
MachineProxySetting userSetting() {
  MachineProxySetting out;
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&ie)) return out;
  std::string script = takeGlobal(ie.lpszAutoConfigUrl);
  std::string proxy = takeGlobal(ie.lpszProxy);
  std::string bypass = takeGlobal(ie.lpszProxyBypass);
  if (!script.empty()) {
    out.kind = MachineProxySetting::Kind::Script;
    out.script = script;
    out.source = "configuration script " + script + " (Internet Options)";
  } else if (std::string list = winHttpProxyList(proxy); !list.empty()) {
    out.kind = MachineProxySetting::Kind::Named;
    out.proxy = list;
    out.bypass = winHttpBypassList(bypass);
    out.source = "Internet Options";
  }
  return out;
}

MachineProxySetting discover(ProxyOrder order) {
  MachineProxySetting first = order == ProxyOrder::Service ? machineSetting() : userSetting();
  if (first.kind != MachineProxySetting::Kind::None) return first;
  MachineProxySetting second = order == ProxyOrder::Service ? userSetting() : machineSetting();
  if (second.kind != MachineProxySetting::Kind::None) return second;
  MachineProxySetting detect;
  detect.kind = MachineProxySetting::Kind::Detect;
  detect.source = "automatic detection (WPAD)";
  return detect;
}

// Runs the configuration script (or finds one by WPAD) for `url`.
ProxyChoice runScript(const MachineProxySetting& setting, std::string_view url, Deadline deadline) {
  ProxyChoice out;
  out.use.source = setting.source;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::min<Clock::duration>(deadline - Clock::now(), kScriptBound));
  if (left.count() <= 0) {
    out.use.note = "no time left to run the configuration script";
    return out;
  }
  // A synchronous session of its own, direct: the script itself is never fetched through a proxy.
  HINTERNET helper = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, 0);
  if (helper == nullptr) {
    out.use.note = scriptErrorText(GetLastError());
    return out;
  }
  int ms = static_cast<int>(left.count());
  WinHttpSetTimeouts(helper, ms, ms, ms, ms);
  std::wstring script = widen(setting.script);
  WINHTTP_AUTOPROXY_OPTIONS options{};
  if (setting.kind == MachineProxySetting::Kind::Script) {
    options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = script.c_str();
  } else {
    options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  // The machine's credentials are offered only to a script server that asks for them.
  options.fAutoLogonIfChallenged = FALSE;
  std::wstring target = widen(url);
  WINHTTP_PROXY_INFO info{};
  BOOL ok = WinHttpGetProxyForUrl(helper, target.c_str(), &options, &info);
  if (!ok && GetLastError() == ERROR_WINHTTP_LOGIN_FAILURE) {
    options.fAutoLogonIfChallenged = TRUE;
    ok = WinHttpGetProxyForUrl(helper, target.c_str(), &options, &info);
  }
  DWORD error = ok ? 0 : GetLastError();
  WinHttpCloseHandle(helper);
  if (!ok) {
    out.use.note = (setting.kind == MachineProxySetting::Kind::Script
                        ? "the configuration script gave no answer: "
                        : "automatic detection gave no answer: ") +
                   scriptErrorText(error);
    return out;
  }
  std::string proxy = takeGlobal(info.lpszProxy);
  std::string bypass = takeGlobal(info.lpszProxyBypass);
  if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
    out.use.address = winHttpProxyList(proxy);
    out.bypass = winHttpBypassList(bypass);
  }
  return out;
}

// "scheme://host:port" of a URL: a script's answer is kept per server.
std::string serverKey(std::string_view url) {
  auto parsed = parseUrl(url);
  if (!parsed) return std::string(url);
  return parsed->scheme + "://" + parsed->host + ":" + std::to_string(parsed->effectivePort());
}

}  // namespace

ProxyChoice ProxyDiscovery::choose(std::string_view url, Deadline deadline) {
  if (environment_.decides(url)) {
    ProxyChoice out;
    ProxyEndpoint endpoint = splitProxyCredentials(environment_.forUrl(url));
    out.use.address = winHttpProxyList(endpoint.url);
    out.use.source = environment_.sourceFor(url);
    if (!out.use.address.empty()) {
      out.username = std::move(endpoint.username);
      out.password = std::move(endpoint.password);
    }
    return out;
  }
  if (auto parsed = parseUrl(url); parsed && isLoopbackHost(parsed->host)) return ProxyChoice{};
  std::lock_guard lock(mu_);
  auto now = Clock::now();
  if (!known_ || now >= keptUntil_) {
    setting_ = discover(order_);
    answers_.clear();
    known_ = true;
    keptUntil_ = now + kProxyKeep;
  }
  ProxyChoice out;
  switch (setting_.kind) {
    case MachineProxySetting::Kind::None:
      return out;
    case MachineProxySetting::Kind::Named: {
      out.use.source = setting_.source;
      auto parsed = parseUrl(url);
      if (parsed && bypassListMatches(setting_.bypass, parsed->host)) return out;
      out.use.address = setting_.proxy;
      out.bypass = setting_.bypass;
      return out;
    }
    case MachineProxySetting::Kind::Script:
    case MachineProxySetting::Kind::Detect:
      break;
  }
  std::string key = serverKey(url);
  if (auto it = answers_.find(key); it != answers_.end()) return it->second;
  out = runScript(setting_, url, deadline);
  if (setting_.kind == MachineProxySetting::Kind::Detect && out.use.address.empty()) {
    // Nothing found by WPAD is no proxy at all, not a proxy that failed.
    out.use.source.clear();
  }
  if (answers_.size() >= kKeptAnswers) answers_.clear();
  answers_[key] = out;
  return out;
}

void ProxyDiscovery::forget() {
  std::lock_guard lock(mu_);
  known_ = false;
  answers_.clear();
}

}  // namespace ostrel::platform
