// Which proxy a request goes through, in words, and the pure rules both HTTP backends share to
// choose it: proxy addresses as users write them turned into the form WinHTTP takes, WinHTTP's
// bypass lists, and the watch that tells the console when the proxy in use changes.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::platform {

// The proxy of a request and where the agent found it. `address` never holds credentials: it is
// "host:port" (or, from the machine's settings, WinHTTP's list of such entries); "" for a direct
// connection. `source` says where the choice came from ("environment variable HTTPS_PROXY",
// "machine WinHTTP proxy", ...); for a direct connection it may be empty. `note` says why a
// configured source gave no proxy (a configuration script that failed), "" otherwise.
struct ProxyUse {
  std::string address;
  std::string source;
  std::string note;
  bool operator==(const ProxyUse&) const = default;
};

// The order in which the machine's proxy settings are asked on Windows, after the environment
// variables: a service takes the machine's WinHTTP proxy before its account's Internet Options,
// a console program its user's Internet Options first. Both end with automatic detection. The
// POSIX build reads the environment variables only.
enum class ProxyOrder { Console, Service };

// A proxy address or list as users write it, in the form WinHTTP's named proxy takes:
// entries "[scheme=]host[:port]" joined by ";". Accepts "http://proxy:8080/", "proxy:8080",
// "https=proxy:8080;http=other:3128" and lists separated by ";", "," or blanks. Drops a leading
// "http://", any "user:password@" and anything from the first "/", "?" or "#" after the host; an
// entry without a host, or with a port that is not a number from 1 to 65535, is left out. Other
// schemes ("socks=", "https://") stay as written. "" when nothing is left. Pure.
[[nodiscard]] std::string winHttpProxyList(std::string_view text);

// A bypass list ("<local>;*.example.com 10.*") with its entries joined by ";". Pure.
[[nodiscard]] std::string winHttpBypassList(std::string_view text);

// Whether WinHTTP's bypass list sends `host` direct: "<local>" matches a name without a dot that is
// not an address; any other entry matches the host name ignoring letter case, "*" standing for
// any run of characters; a scheme ("http://") or port (":8080") on an entry is ignored. Pure.
[[nodiscard]] bool bypassListMatches(std::string_view bypass, std::string_view host);

// "localhost" or a loopback address (127.0.0.0/8, ::1): never sent through a proxy, whatever
// the source, since a proxy cannot reach the agent's own loopback interface. Pure.
[[nodiscard]] bool isLoopbackHost(std::string_view host);

// "Proxy: <address> (<source>)\n", or when the connection is direct after a proxy was named,
// "Proxy: none, connecting directly\n". Pure.
[[nodiscard]] std::string proxyLine(const ProxyUse& use);

// Tells a listener when the proxy in use changes. saw() is called with the proxy of every request
// (any task); the listener hears the first proxy used and then each change, never a repeat, and
// never a direct connection unless a proxy was named before. Until a listener is set, requests are
// only noted: setting one tells it at once of the proxy in use, if any. Thread-safe; the listener
// is called on the task whose request changed the proxy, one call at a time.
class ProxyWatch {
 public:
  void listen(std::function<void(const ProxyUse&)> listener);
  void saw(const ProxyUse& use);

 private:
  std::mutex mu_;
  std::optional<ProxyUse> last_;
  bool named_ = false;  // a proxy has been told to the listener
  std::function<void(const ProxyUse&)> listener_;
};

}  // namespace ostrel::platform
