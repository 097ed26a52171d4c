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
// A thin layer over the development server's HTTPS core (devserver/https_server.h), which reads
// and bounds the requests and writes the answers with their faults: what is recorded is what the
// client sent, header names as written, in order, duplicates kept. Connections are kept alive
// (each request records the connection it came on), one thread per connection. Handlers run on
// those threads, so they may be called concurrently and must be thread-safe; a handler may block
// (the server's destructor then waits for it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "devserver/http_message.h"

namespace ostrel::devserver {
class HttpsServer;
}

namespace ostrel::test {

// One request as it arrived (method, target, path, query, headers as sent, body, connection).
using RecordedRequest = devserver::HttpRequest;

// How to answer one request: the core's answers and faults (Reply::text, Reply::redirect; delay,
// Fault::Drop, Fault::Truncate with sendBytes, Fault::Raw, trickled pieces and head, close).
// Only the headers the test names are sent besides Content-Length and Connection.
using Reply = devserver::HttpReply;

// The body gzip-compressed, with "Content-Encoding: gzip".
[[nodiscard]] Reply gzipReply(int status, std::string_view plain);

using Handler = std::function<Reply(const RecordedRequest&)>;

class HttpsServer {
 public:
  // False where the server cannot run (the Windows build, which has no OpenSSL): tests that need
  // it skip there, and the Windows build tests its client against ostrel-testserver instead.
  [[nodiscard]] static bool available();

  // Uses the test PKI's trusted server certificate.
  HttpsServer();
  // Uses the given PEM files (certificate chain and key); asks every client for a certificate
  // it need not give when `askClientCertificate`.
  HttpsServer(const std::string& certFile, const std::string& keyFile,
              bool askClientCertificate = false);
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
  [[nodiscard]] std::uint64_t connections() const;

 private:
  struct Route {
    std::string method;
    std::string path;
    Handler handler;
  };

  // Records the request, then answers it by its route.
  Reply record(const RecordedRequest& request);
  Reply dispatch(const RecordedRequest& request);

  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Route> routes_;
  std::vector<RecordedRequest> requests_;
  struct StopCore {  // stops, joins and deletes the core
    void operator()(devserver::HttpsServer* core) const;
  };
  std::unique_ptr<devserver::HttpsServer, StopCore> core_;  // stopped before the routes go
};

}  // namespace ostrel::test
