// The HTTPS/1.1 server core under the development server and the tests' recording server
// (tests/support/https_server.h). It keeps the exact bytes of every request head and body, and
// answers as the handler's HttpReply says, faults included (http_message.h): a delay, a body cut
// short or trickled, a trickled head, a connection dropped without an answer, arbitrary bytes.
//
// One thread per connection; keep-alive; request bodies by Content-Length or chunked, with
// "Expect: 100-continue" honoured. Every buffer filled from the network has a fixed maximum: a
// request head of 64 KiB, a body of the limit the handler's route declares. Every read and write
// has a time-out, so a silent peer never holds a thread for ever.
//
//   HttpsServer server(certPem, keyPem, [](HttpRequest& req) { return HttpReply{204}; },
//                      [](const HttpRequest&) { return std::size_t{1} << 20; });
//   auto port = server.start("127.0.0.1", 0);
//   ...
//   server.stop();  // closes every connection and joins every thread
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/error.h"
#include "devserver/http_message.h"

namespace ostrel::devserver {

// Called once the head has arrived, before the body is read: the largest body the route takes.
// A body announced longer than that is answered with 413 and the connection is closed.
using BodyLimit = std::function<std::size_t(const HttpRequest&)>;
// Called on a connection's thread for each complete request. It may block (a held poll), but
// must return promptly once its owner asks it to before calling HttpsServer::stop, which joins
// every connection's thread.
using HttpHandler = std::function<HttpReply(HttpRequest&)>;

// Owns one file descriptor and closes it when destroyed or reset.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

class HttpsServer {
 public:
  static constexpr std::size_t kMaxHead = 64 * 1024;

  HttpsServer(std::string certChainPem, std::string keyPem, HttpHandler handler,
              BodyLimit bodyLimit);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Binds and starts accepting on a thread of its own: listen(), then serve(). Returns the port
  // actually bound (useful with port 0). Fails with the system's text when the address can't be
  // bound or the certificate and key are unusable.
  [[nodiscard]] Result<int> start(const std::string& address, int port);
  // The two halves of start(), for an owner that must publish the bound port (which its
  // handlers read) before any connection is served: listen() binds and returns the port,
  // serve() starts the accepting thread. Connections that arrive in between wait in the backlog.
  [[nodiscard]] Result<int> listen(const std::string& address, int port);
  void serve();

  // Stops accepting, cuts every reply's delay short, shuts down every open connection and joins
  // every thread. Handlers still running must return promptly once their own stop condition is
  // signalled (see DevServer). Idempotent.
  void stop();

  // Seconds a connection may stay idle between requests, and the bound of each read or write.
  // Set before start().
  void setIoTimeout(std::chrono::seconds timeout) { ioTimeout_ = timeout; }

  // Asks every client for a certificate in the handshake and goes on without one, as a server
  // does whose client certificate is optional. Set before start().
  void askForClientCertificate() { askClientCertificate_ = true; }

  // Connections accepted so far.
  [[nodiscard]] std::uint64_t connectionsAccepted() const { return accepted_.load(); }

 private:
  struct Connection;
  struct SslContext;
  class Stream;

  void acceptLoop();
  void serve(const std::shared_ptr<Connection>& conn);
  // Reads the next request on the connection; false when the connection is to end (closed by
  // the peer, timed out, or refused with an answer already sent).
  bool readRequest(Stream& stream, HttpRequest& req, bool& keepAlive);
  // Sends the handler's reply with its faults; false when the connection is to end.
  bool sendReply(Stream& stream, const HttpRequest& req, const HttpReply& reply, bool keepAlive);
  HttpReply callHandler(HttpRequest& req);
  void reapFinished();
  // Sleeps up to `d`; false when the server is stopping.
  bool pause(std::chrono::milliseconds d);

  std::string certChainPem_;
  std::string keyPem_;
  HttpHandler handler_;
  BodyLimit bodyLimit_;
  std::chrono::seconds ioTimeout_{30};
  bool askClientCertificate_ = false;

  std::unique_ptr<SslContext> ctx_;
  UniqueFd listenFd_;
  UniqueFd wakeRead_, wakeWrite_;  // a byte written wakes the accept loop
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> accepted_{0};
  std::thread acceptThread_;

  std::mutex pauseMu_;
  std::condition_variable pauseCv_;

  std::mutex mu_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<Connection> conn;
  };
  std::list<Worker> workers_;
};

}  // namespace ostrel::devserver
