// One HTTP(S) hop. The client sends one request and returns the answer of that one hop: it never
// follows redirects (the protocol layer does, so both backends behave the same). Certificates are
// always verified against the system's store (on POSIX, SSL_CERT_FILE / SSL_CERT_DIR choose it);
// there is no way to switch verification off. Proxies come from HTTPS_PROXY, HTTP_PROXY and
// NO_PROXY (either case), read when the client is made (ProxySettings); on Windows, when those
// leave it open, from the machine's own settings (platform/win32/proxy_discovery.h). Connections
// are kept alive and reused; compressed answers are asked for and decoded, so body limits count
// decoded bytes; HTTP/2 when offered.
//
// Thread-safety: one HttpClient serves every task at once; send() may be called concurrently
// from any thread, and a task needs nothing of its own to call it.
//
// Connections: the client keeps its connections warm and never lets two requests share one at
// the same time. On POSIX it holds a small pool of idle transfer handles (libcurl easy handles,
// each with its own kept-alive connections): every send() takes one for its exclusive use, the
// one given back most recently first, and gives it back when the answer has been read; when
// none is idle it makes one, and of more than eight idle ones the longest idle is closed. So a
// new task rides a connection an earlier task left warm, and
// in steady state no request opens a connection. Only DNS answers and TLS sessions are shared
// between handles. On Windows the client keeps one WinHTTP session handle for its lifetime,
// and WinHTTP pools the session's connections per server itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/proxy_choice.h"

namespace ostrel::platform {

using Deadline = std::chrono::steady_clock::time_point;

struct HttpRequest {
  std::string method;                                        // "GET" or "POST"
  std::string url;                                           // absolute
  std::vector<std::pair<std::string, std::string>> headers;  // set by the caller, in order
  std::string_view body;  // sent whole with Content-Length; empty for a GET
  // The caller has no use for the body of a 2xx answer. Such a body, like that of a redirect
  // (301, 302, 303, 307 or 308 with a Location), is not kept: while small (64 KiB) and quick
  // (all of it within 200 ms of the head) it is read and dropped so the connection can carry the
  // next request; otherwise it is cut off and the connection closed.
  bool discardSuccessBody = false;
  // When this is requested during the request, an answer already on its way still has
  // kStopGrace to arrive whole (a job that a poll answer carries is not lost); then the request
  // is given up: a held poll ends, the connection is dropped, and send fails with kGivenUpText.
  // Requested before send, the request never leaves.
  std::stop_token stop{};
  // Report the TLS session and the server's certificate in HttpResponse::tls (for a diagnosis; a
  // connection reused from an earlier request may have nothing to report).
  bool describeTls = false;
};

// What a TLS connection was made with, in words: "TLS 1.3"; the certificate's subject and issuer
// as distinguished names; its end date as "YYYY-MM-DD HH:MM:SS UTC" (or as the system gives it).
// Empty where the backend cannot tell.
struct TlsDescription {
  std::string protocol;
  std::string subject;
  std::string issuer;
  std::string notAfter;
};

inline constexpr std::chrono::milliseconds kStopGrace{300};
// The reason in the error text of a request given up through its stop token.
inline constexpr std::string_view kGivenUpText = "request given up: the agent is stopping";

struct HttpResponse {
  int status = 0;
  std::string location;               // the Location header, "" when absent
  std::string retryAfter;             // the Retry-After header as sent, "" when absent
  std::string date;                   // the Date header as sent, "" when absent
  std::optional<TlsDescription> tls;  // when asked for and known
  std::string body;                   // at most `bodyLimit` decoded bytes
  // Set when reading the body stopped on an error (time-out, reset) after the status line; the
  // bytes read until then are in `body`. Callers ignore it, as the exchange still succeeded.
  std::optional<Error> bodyError;
};

// Idle lanes a client keeps (libcurl easy handles on POSIX, WinHTTP sessions on Windows), each
// with its own kept-alive connections: as many as the agent's tasks send at once (poll,
// heartbeat, job worker, the reports' sender, with room to spare), so that in steady state no
// request opens a connection. A request takes a lane for its own use and gives it back, so a
// connection never carries two requests at once, with HTTP/2 as with HTTP/1.1.
inline constexpr std::size_t kIdleLanes = 8;

class HttpClient {
 public:
  // `order` says which of the machine's proxy settings the Windows client asks first.
  explicit HttpClient(ProxyOrder order = ProxyOrder::Console);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and waits for its answer until `deadline`. Reads at most `bodyLimit`
  // decoded bytes of the body and then stops without waiting for the rest. Fails (with the
  // backend's text) only when no status line arrived: connection, TLS, time-out, bad URL.
  // Error texts name the hop: `Post "https://host/x": <reason>`.
  [[nodiscard]] Result<HttpResponse> send(const HttpRequest& request, Deadline deadline,
                                          std::size_t bodyLimit);

  // The proxy a request to `url` goes through, and where it was found, as send() would choose it
  // now (on Windows this may run a configuration script, bounded by `deadline`).
  [[nodiscard]] ProxyUse proxyFor(std::string_view url, Deadline deadline);

  // Tells `listener` of the proxy in use and of every change of it (ProxyWatch): at once when a
  // request already went through a proxy, then on the task whose request changed it.
  void watchProxy(std::function<void(const ProxyUse&)> listener);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The standard proxy variables, read once: a client reads them when it is made, so that a request
// costs no look-up in the environment. Shared by both backends, so that they choose alike.
class ProxySettings {
 public:
  using Getenv = std::optional<std::string> (*)(const char*);

  // HTTPS_PROXY, HTTP_PROXY and NO_PROXY, each upper case first, then lower case; `getenv` is
  // injectable for tests.
  [[nodiscard]] static ProxySettings fromEnvironment(Getenv getenv = nullptr);

  // The proxy for `url`: HTTPS_PROXY for https, HTTP_PROXY for http, unless NO_PROXY matches the
  // host. A proxy value without a scheme is taken as http://. "" for a direct connection.
  [[nodiscard]] std::string forUrl(std::string_view url) const;

  // Whether a proxy variable for the URL's scheme is set: the environment then decides for that
  // URL, a direct connection included (NO_PROXY, loopback), and the machine's settings are not
  // asked.
  [[nodiscard]] bool decides(std::string_view url) const;

  // "environment variable HTTPS_PROXY": the variable, as spelt, that forUrl takes for `url`.
  [[nodiscard]] std::string sourceFor(std::string_view url) const;

 private:
  std::string https_;
  std::string http_;
  std::string noProxy_;
  std::string httpsName_;
  std::string httpName_;
};

// A proxy address as the backends use it: the address without its "user:password@", and the
// user name and password taken from there, percent-decoded, to log on to the proxy with (Basic).
// Without credentials in the address, both are empty. The password is never shown or logged.
struct ProxyEndpoint {
  std::string url;  // "scheme://host[:port]", the rest of the address as given
  std::string username;
  std::string password;
};
[[nodiscard]] ProxyEndpoint splitProxyCredentials(std::string_view proxy);

}  // namespace ostrel::platform
