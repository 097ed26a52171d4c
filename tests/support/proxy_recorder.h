// A loopback stand-in for an HTTP proxy that demands a log-on, for tests of proxy credentials. It
// answers every request head (a CONNECT for an https target, a plain request for an http one)
// and keeps what arrived: without a Proxy-Authorization header the answer is 407 with
// "Proxy-Authenticate: Basic realm="test"", with one it is 403; either way the connection is
// closed. It never connects anywhere, so no request reaches a server through it. Linux only
// (available() is false on the Windows build, whose tests use ostrel-testserver's instead).
//
//   ProxyRecorder proxy;
//   ScopedEnv env("HTTPS_PROXY", "http://user:pw@127.0.0.1:" + std::to_string(proxy.port()));
//   ... a request to https://elsewhere.test/ fails with the proxy's 403 ...
//   EXPECT_NE(proxy.heads()[1].find("Proxy-Authorization: Basic dXNlcjpwdw=="), npos);
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::test {

class ProxyRecorder {
 public:
  [[nodiscard]] static bool available();

  ProxyRecorder();  // 127.0.0.1, a port of the system's choice
  ~ProxyRecorder();
  ProxyRecorder(const ProxyRecorder&) = delete;
  ProxyRecorder& operator=(const ProxyRecorder&) = delete;

  [[nodiscard]] int port() const { return port_; }
  // Every request head so far, in the order they arrived, each up to its blank line.
  [[nodiscard]] std::vector<std::string> heads() const;

 private:
  void serve();

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

}  // namespace ostrel::test
