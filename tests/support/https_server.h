// A loopback HTTPS/1.1 server for tests that records every request and answers each one as the
// test says, faults included. Linux only.
//
//   HttpsServer server;  // 127.0.0.1, a random port, the test PKI's server certificate
//   server.on("POST", "/api/v1/agent/events", [](const RecordedRequest&) {
//     return Reply::text(500, "boom");
//   });
//   ... client posts to server.url("/api/v1/agent/events") ...
//   ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(10)));
//   EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer t");
//
// Requests are parsed by hand, so what is recorded is what the client sent: header names as
// written, in order, duplicates kept. Connections are kept alive (each request records the
// connection it came on), one thread per connection. Handlers run on those threads, so they may
// be called concurrently and must be thread-safe; a handler may block (the server's destructor
// then waits for it).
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
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ostrel::test {

struct RecordedRequest {
  std::string method;
  std::string target;  // as on the request line
  std::string path;    // the target before "?"
  std::string query;   // the target after "?", "" when none
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;
  std::chrono::steady_clock::time_point arrived;  // when the whole request had been read
  std::uint64_t connection = 0;                   // 1 for the first connection accepted, ...

  // The first value of a header (name ignoring case), "" when absent.
  [[nodiscard]] std::string header(std::string_view name) const;
  // How many times a header occurs (name ignoring case).
  [[nodiscard]] std::size_t headerCount(std::string_view name) const;
};

// How to answer one request.
struct Reply {
  enum class Fault {
    None,
    Drop,      // close the connection without answering
    Truncate,  // announce the whole body's Content-Length, send `sendBytes` of it, then close
  };

  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Length
  std::chrono::milliseconds delay{0};  // wait before answering (or before a Drop)
  Fault fault = Fault::None;
  std::size_t sendBytes = 0;
  // A slow body: sent in pieces of `pieceSize` bytes with `pieceDelay` before each piece after
  // the first (0: all at once).
  std::size_t pieceSize = 0;
  std::chrono::milliseconds pieceDelay{0};
  // A slow answer head: the status line and headers go out one byte at a time, this far apart
  // (0: at once).
  std::chrono::milliseconds headByteDelay{0};
  bool close = false;  // answer with "Connection: close" and close afterwards

  [[nodiscard]] static Reply text(int status, std::string body);
  // The body gzip-compressed, with "Content-Encoding: gzip".
  [[nodiscard]] static Reply gzip(int status, std::string_view plain);
  // A redirect with a Location.
  [[nodiscard]] static Reply redirect(int status, std::string location);
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class HttpsServer {
 public:
  // False where the server cannot run (the Windows build, which has no OpenSSL): tests that need
  // it skip there, and the Windows build tests its client against ostrel-testserver instead.
  [[nodiscard]] static bool available();

  // Uses the test PKI's trusted server certificate.
  HttpsServer();
  // Uses the given PEM files (certificate chain and key).
  HttpsServer(const std::string& certFile, const std::string& keyFile);
  // Stops: closes the listening socket and every connection, then waits for their threads.
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Answers requests for exactly `path` (query not included; "*": any path not otherwise
  // routed) with `method` ("*": any method). Later registrations of the same method and path
  // replace earlier ones. Requests that no handler takes get 404 "not found".
  void on(std::string method, std::string path, Handler handler);

  [[nodiscard]] int port() const { return port_; }
  // "https://127.0.0.1:<port>" followed by `path`.
  [[nodiscard]] std::string url(std::string_view path = "") const;

  // Every request so far, in the order they were read.
  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  // Waits until at least `n` requests were read; false when `timeout` passed first.
  [[nodiscard]] bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;
  // Connections accepted so far.
  [[nodiscard]] std::uint64_t connections() const { return accepted_.load(); }

 private:
  struct Connection;
  struct Route {
    std::string method;
    std::string path;
    Handler handler;
  };

  void acceptLoop();
  void serve(Connection& connection);
  Reply dispatch(const RecordedRequest& request);
  // Sleeps up to `d`; false when the server is stopping.
  bool pause(std::chrono::milliseconds d);

  struct SslContext;
  std::unique_ptr<SslContext> ctx_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<std::uint64_t> accepted_{0};
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Route> routes_;
  std::vector<RecordedRequest> requests_;
  std::list<std::unique_ptr<Connection>> connections_;
};

}  // namespace ostrel::test
