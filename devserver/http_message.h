// The HTTP/1.1 messages of the HTTPS server core (https_server.h), and the pure rules that read a
// request and write an answer. Nothing here touches a socket: the server feeds bytes in and
// sends what comes out, and the tests and the fuzz target drive the same functions with tables.
//
//   auto end = findHeadEnd(buffer, kMaxHead);        // bytes of the head, 0 while incomplete
//   auto req = parseRequestHead(buffer.substr(0, *end));
//   auto framing = bodyFraming(*req, limit);         // Content-Length, chunked or none
//   ChunkedBody chunked(limit);  chunked.feed(bytes, req->body);
//
// A request that breaks a rule or a limit is refused with a `Rejection`: the status and text to
// answer before closing the connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace ostrel::devserver {

using Headers = std::vector<std::pair<std::string, std::string>>;

// True when `a` and `b` are equal but for the case of ASCII letters (header names, tokens).
[[nodiscard]] bool equalsIgnoringCase(std::string_view a, std::string_view b);

struct HttpRequest {
  std::string method;
  std::string target;            // as sent: path and query
  std::string version;           // "HTTP/1.1" or "HTTP/1.0"
  std::string path;              // target up to "?"
  std::string query;             // after "?", as sent; "" when none
  Headers headers;               // names as sent, in order, duplicates kept, values trimmed
  std::string rawHead;           // the request line and headers byte for byte, blank line included
  std::string body;              // decoded from chunked transfer when it was chunked
  std::string peer;              // "address:port"
  std::uint64_t connection = 0;  // 1 for the first connection the server accepted, ...

  // The values of a header (names compared ignoring letter case), in order.
  [[nodiscard]] std::vector<std::string> headerValues(std::string_view name) const;
  // The first value of a header, "" when absent.
  [[nodiscard]] std::string header(std::string_view name) const;
  // How many times a header occurs.
  [[nodiscard]] std::size_t headerCount(std::string_view name) const;
};

// What to send back, and how to misbehave while doing it: the one vocabulary of faults of the
// development server and the tests' recording server. The faults combine: `delay` comes first,
// then the answer goes out as `fault` says, its head and body trickled when asked to.
struct HttpReply {
  enum class Fault {
    None,
    Drop,      // close the connection without answering (after `delay`)
    Truncate,  // announce the whole body's Content-Length, send `sendBytes` of it, then close
    Raw,       // send `raw` as the whole answer, then close
  };

  int status = 200;
  std::string body{};
  Headers headers{};  // besides Content-Length and Connection (which the server writes)
  std::chrono::milliseconds delay{0};  // wait before answering (or dropping); cut short by stop
  Fault fault = Fault::None;
  std::size_t sendBytes = 0;  // Truncate: the body bytes sent
  std::string raw{};          // Raw: the bytes sent
  // A slow body: sent in pieces of `pieceSize` bytes with `pieceDelay` before each piece after
  // the first (0: all at once).
  std::size_t pieceSize = 0;
  std::chrono::milliseconds pieceDelay{0};
  // A slow head: the status line and headers go out one byte at a time, this far apart.
  std::chrono::milliseconds headByteDelay{0};
  bool close = false;  // answer with "Connection: close" and close afterwards

  [[nodiscard]] static HttpReply text(int status, std::string body);
  [[nodiscard]] static HttpReply redirect(int status, std::string location);
};

// Why a request is refused: the status and plain-text body of the answer; the connection is
// closed after it.
struct Rejection {
  int status = 400;
  std::string text;
};
template <typename T>
using Parsed = Result<T, Rejection>;

// Where the request head in `buffered` ends: the number of bytes up to and including the blank
// line, or 0 when it has not all arrived. Refused with 431 when the head is, or must become,
// longer than `maxHead`.
[[nodiscard]] Parsed<std::size_t> findHeadEnd(std::string_view buffered, std::size_t maxHead);

// Reads a complete request head (ending in an empty line): the request line "METHOD TARGET
// VERSION" with HTTP/1.0 or HTTP/1.1, then "Name: value" lines. Refused with 400 for anything
// else (a folded or nameless header line, a missing part of the request line).
[[nodiscard]] Parsed<HttpRequest> parseRequestHead(std::string_view head);

// How the request's body is delimited, and what the connection does around it.
struct BodyFraming {
  enum class Kind { None, Length, Chunked };
  Kind kind = Kind::None;
  std::size_t length = 0;       // Length: the byte count
  bool expectContinue = false;  // "Expect: 100-continue": say "100 Continue" before reading
  bool keepAlive = true;        // HTTP/1.1 unless "Connection: close"; HTTP/1.0 with keep-alive
};

// The body's framing for a route that takes at most `limit` bytes. Chunked transfer wins over a
// Content-Length. Refused with 400 for a Content-Length that is not one decimal number (repeats
// must agree) and with 413 for one above `limit`.
[[nodiscard]] Parsed<BodyFraming> bodyFraming(const HttpRequest& request, std::size_t limit);

// Decodes a chunked body as its bytes arrive, in any pieces. Chunk extensions and trailers are
// read and dropped. Refused with 413 once the body would pass `limit`, and with 400 for a bad
// size line (or one longer than 1 KiB), a chunk not followed by CRLF, or trailers over 64 KiB.
class ChunkedBody {
 public:
  explicit ChunkedBody(std::size_t limit) : limit_(limit) {}

  // Consumes bytes from the front of `in`, appending decoded data to `body`; returns how many
  // it used. It stops after the final empty line (done()) and uses nothing once refused.
  [[nodiscard]] Parsed<std::size_t> feed(std::string_view in, std::string& body);
  [[nodiscard]] bool done() const { return state_ == State::Done; }

 private:
  enum class State { Size, Data, DataEnd, Trailer, Done };
  std::size_t limit_;
  State state_ = State::Size;
  std::string line_;           // the size or trailer line so far
  std::size_t remaining_ = 0;  // Data: bytes of the chunk still to come
  std::size_t decoded_ = 0;
  std::size_t trailerBytes_ = 0;
};

// The status line and headers of an answer to a request with `method`, ending in the blank
// line: Content-Length unless the status has no body, then the reply's headers, then
// "Connection: close" when `close`.
[[nodiscard]] std::string replyHead(const HttpReply& reply, bool close);
// The body bytes to send after the head: none for HEAD or a status without a body, the first
// `sendBytes` of it when truncated.
[[nodiscard]] std::string_view replyBody(const HttpReply& reply, std::string_view method);
// A plain-text answer with "Connection: close", as sent for a refused request.
[[nodiscard]] std::string rejectionAnswer(const Rejection& rejection);

}  // namespace ostrel::devserver
