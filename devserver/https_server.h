// A small HTTPS/1.1 server over OpenSSL, made for the development server and the end-to-end
// tests: it keeps the exact bytes of every request head and body, and it can answer in ways a
// well-behaved server never would (a delay, a body cut short, a connection dropped without an
// answer, arbitrary bytes).
//
// One thread per connection; keep-alive; request bodies by Content-Length or chunked, with
// "Expect: 100-continue" honoured. Every buffer filled from the network has a fixed maximum:
// a request head of 64 KiB, a body of the limit the handler's route declares. Every read and
// write has a time-out, so a silent peer never holds a thread for ever.
//
//   HttpsServer server(cert_pem, key_pem, [](HttpRequest& req) { return HttpReply{204}; });
//   auto port = server.start("127.0.0.1", 0);
//   ...
//   server.stop();  // closes every connection and joins every thread
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"

namespace ostrel::devserver {

struct HttpRequest {
  std::string method;
  std::string target;   // as sent: path and query
  std::string version;  // "HTTP/1.1"
  std::string path;     // target up to "?"
  std::string query;    // after "?", as sent
  std::vector<std::pair<std::string, std::string>> headers;  // in order, values trimmed
  std::string rawHead;  // the request line and headers byte for byte, blank line included
  std::string body;     // decoded from chunked transfer when it was chunked
  std::string peer;     // "address:port"

  // The values of a header (names compared ignoring letter case), in order.
  [[nodiscard]] std::vector<std::string> headerValues(std::string_view name) const;
  // The first value of a header, "" when absent.
  [[nodiscard]] std::string header(std::string_view name) const;
};

// What to send back. `kind` selects how: a normal answer; the same answer with the body cut
// after `truncateAt` bytes and the connection closed; the connection closed at once with nothing
// sent; or `raw` sent as is, followed by closing the connection.
struct HttpReply {
  enum class Kind { Normal, Truncate, Drop, Raw };
  int status = 200;
  std::string body;
  std::string contentType = "text/plain; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
  Kind kind = Kind::Normal;
  std::size_t truncateAt = 0;
  std::string raw;
};

// Called once the head has arrived, before the body is read: the largest body the route takes.
// A body announced longer than that is answered with 413 and the connection is closed.
using BodyLimit = std::function<std::size_t(const HttpRequest&)>;
// Called on a connection's thread for each complete request. It may block (a held poll), but
// must return promptly once its owner asks it to before calling HttpsServer::stop, which joins
// every connection's thread.
using HttpHandler = std::function<HttpReply(HttpRequest&)>;

class HttpsServer {
 public:
  HttpsServer(std::string certChainPem, std::string keyPem, HttpHandler handler,
              BodyLimit bodyLimit);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Binds and starts accepting on a thread of its own. Returns the port actually bound (useful
  // with port 0). Fails with the system's text when the address can't be bound or the
  // certificate and key are unusable.
  [[nodiscard]] Result<int> start(const std::string& address, int port);

  // Stops accepting, shuts down every open connection and joins every thread. Handlers still
  // running must return promptly once their own stop condition is signalled (see DevServer).
  void stop();

  // Seconds a connection may stay idle between requests, and the bound of each read or write.
  void setIoTimeout(std::chrono::seconds timeout) { ioTimeout_ = timeout; }

 private:
  struct Connection;
  void acceptLoop();
  void serve(std::shared_ptr<Connection> conn);
  void reapFinished();

  std::string certChainPem_;
  std::string keyPem_;
  HttpHandler handler_;
  BodyLimit bodyLimit_;
  std::chrono::seconds ioTimeout_{30};

  struct SslCtx;
  std::unique_ptr<SslCtx> ctx_;
  int listenFd_ = -1;
  int wakePipe_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;

  std::mutex mu_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<Connection> conn;
  };
  std::list<Worker> workers_;
};

}  // namespace ostrel::devserver
