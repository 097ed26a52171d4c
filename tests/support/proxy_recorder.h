// A loopback stand-in for an HTTP proxy, keeping every request head that arrives. Two kinds:
//
// LogOn, for tests of proxy credentials: it answers every request head (a CONNECT for an https
// target, a plain request for an http one): without a Proxy-Authorization header with 407 and
// "Proxy-Authenticate: Basic realm="test"", with one with 403; either way the connection is
// closed. It never connects anywhere, so no request reaches a server through it.
//
// Refuse: answers 407 with "Proxy-Authenticate: Basic realm="test"" to everything, log-on or not.
//
// Ntlm: asks for a log-on with NTLM (offering Basic too) and goes through the NTLM handshake on
// one connection: a head without a log-on gets 407 "Proxy-Authenticate: NTLM", a negotiate
// message (type 1) gets a challenge (type 2), and the authenticate message (type 3), or anything
// else, gets 403 and the connection closed. ntlmUser(head) reads the user name a type 3 message
// in the head carries.
//
// Tunnel, for tests of which proxy is chosen: a CONNECT to any host name is answered 200 and
// tunnelled to that port on 127.0.0.1 (so a name nobody resolves, such as proxied.test, reaches
// the loopback test server); "GET /proxy.pac" (origin form) is answered with the configuration
// script set by setPac; anything else gets 502.
//
// pacFor(port) is a script that sends proxied.test through the proxy at 127.0.0.1:port and
// everything else direct.
//
// Linux only (available() is false on the Windows build, whose tests use ostrel-testserver's).
//
//   ProxyRecorder proxy;
//   ScopedEnv env("HTTPS_PROXY", "http://user:pw@127.0.0.1:" + std::to_string(proxy.port()));
//   ... a request to https://elsewhere.test/ fails with the proxy's 403 ...
//   EXPECT_NE(proxy.heads()[1].find("Proxy-Authorization: Basic dXNlcjpwdw=="), npos);
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::test {

inline std::string pacFor(int port) {
  return "function FindProxyForURL(url, host) {\n"
         "  if (host == \"proxied.test\") return \"PROXY 127.0.0.1:" +
         std::to_string(port) +
         "\";\n"
         "  return \"DIRECT\";\n"
         "}\n";
}

class ProxyRecorder {
 public:
  [[nodiscard]] static bool available();

  enum class Kind { LogOn, Refuse, Tunnel, Ntlm };
  explicit ProxyRecorder(Kind kind = Kind::LogOn);  // 127.0.0.1, a port of the system's choice
  ~ProxyRecorder();
  ProxyRecorder(const ProxyRecorder&) = delete;
  ProxyRecorder& operator=(const ProxyRecorder&) = delete;

  [[nodiscard]] int port() const { return port_; }
  // Every request head so far, in the order they arrived, each up to its blank line.
  [[nodiscard]] std::vector<std::string> heads() const;

  // The configuration script a Tunnel proxy serves at /proxy.pac.
  void setPac(std::string text);

  // The user name of the NTLM authenticate message (type 3) in a head's Proxy-Authorization
  // header, as UTF-8; "" when there is none.
  [[nodiscard]] static std::string ntlmUser(const std::string& head);

 private:
  void serve();
  void answer(int fd);
  void answerNtlm(int fd, std::string head);
  void tunnel(int client, int port);

  Kind kind_;
  std::string pac_;  // under mu_
  // Tunnels run on detached tasks (a recorder that lives as long as its process never joins
  // them); the destructor waits until none runs.
  int activeTunnels_ = 0;  // under mu_
  std::condition_variable tunnelsDone_;

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

}  // namespace ostrel::test
