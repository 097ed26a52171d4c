// The Windows client's proxy: the environment variables first, then the machine's own settings,
// in the order ProxyOrder gives:
//   a service:          the machine's WinHTTP proxy, the account's Internet Options, WPAD
//   a console program:  the account's Internet Options, the machine's WinHTTP proxy, WPAD
// The first that is set decides. Loopback servers are always reached directly. Internet Options
// give a configuration script (run for each server with WinHttpGetProxyForUrl), else a manual proxy
// and its bypass list; automatic detection finds a script by WPAD. What was found is kept for
// kProxyKeep, and so is each script's answer per server, so that polling does not download the
// script every time; forget() drops both after a connection failure, and the next request looks
// again.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/http.h"

namespace ostrel::platform {

inline constexpr std::chrono::minutes kProxyKeep{5};

// What a request is sent through: the proxy in WinHTTP's form (the session's named proxy) with
// its bypass list, the log-on for it from the proxy address of the environment, and the words.
struct ProxyChoice {
  ProxyUse use;          // use.address "" for a direct connection
  std::string bypass;    // WinHTTP's bypass list for the session, "" for none
  std::string username;  // Basic log-on from the environment's proxy address, "" for none
  std::string password;
};

// The machine's proxy setting, before it is applied to a URL.
struct MachineProxySetting {
  enum class Kind { None, Named, Script, Detect };
  Kind kind = Kind::None;
  std::string proxy;   // Named: WinHTTP's form
  std::string bypass;  // Named: WinHTTP's bypass list
  std::string script;  // Script: the configuration script's URL
  std::string source;  // where it was found, in words
};

class ProxyDiscovery {
 public:
  ProxyDiscovery(ProxySettings environment, ProxyOrder order)
      : environment_(std::move(environment)), order_(order) {}

  // The proxy for `url`. Looks the machine's settings up when none are kept; runs a configuration
  // script within `deadline` (at most 30 seconds). A script that cannot be run gives a direct
  // connection, with the reason in use.note. Any task may call it; callers wait for one another
  // while the settings are looked up.
  [[nodiscard]] ProxyChoice choose(std::string_view url, Deadline deadline);

  // Forgets what was found: the next request looks again (after a connection failure).
  void forget();

 private:
  ProxySettings environment_;
  ProxyOrder order_;
  std::mutex mu_;
  bool known_ = false;
  std::chrono::steady_clock::time_point keptUntil_{};
  MachineProxySetting setting_;
  std::map<std::string, ProxyChoice> answers_;  // a script's answer per scheme, host and port
};

}  // namespace ostrel::platform
