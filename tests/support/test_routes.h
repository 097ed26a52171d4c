// Answers chosen by the request path, shared by the HTTP client's tests (against an in-process
// server on Linux) and by the ostrel-testserver program (for the Windows build under Wine):
//
//   /status/N       status N, body "status N"
//   /retry-after/V  503 "busy" with "Retry-After: V"
//   /outage/F/N/NAME  requests number F to F+N-1 to this path (counted from 1) fail, in turn
//                   503 "down" and closed without an answer; a body holding "refuse me" gets
//                   422 "refused" every time; any other is taken (204) and kept under NAME
//   /taken/NAME     200 and a JSON object: "bodies" (taken under NAME, in arrival order) and
//                   "refused" (how many 422 answers were given)
//   /echo           200 and a JSON object: method, target, headers ([[name, value], ...]), body,
//                   connection (the server's number for the connection the request came on)
//   /delay/N        waits N seconds, then 200 "delayed"
//   /slow/N         200 with N bytes of "x" sent in 1000-byte pieces 200 ms apart
//   /trickle-head   200 "trickled", its status line and headers sent one byte a second
//   /trickle-body/N 200 with N bytes of "x" sent one byte a second
//   /truncate       announces 100 bytes of "t", sends 10 of them, then closes
//   /drop           closes the connection without answering
//   /redirect/N     302 to /redirect/N-1; /redirect/0 answers like /echo
//   /redirect307/N  the same with 307
//   /gzip           200 with kGzipText, gzip-compressed with "Content-Encoding: gzip" when the
//                   request's Accept-Encoding names gzip
//   /big/N          200 with N bytes of "x"
//   anything else   404 "not found"
#pragma once

#include <string>

#include "tests/support/https_server.h"

namespace ostrel::test {

inline const std::string kGzipText = std::string(2000, 'z') + " decoded";

[[nodiscard]] Reply routeByPath(const RecordedRequest& request);

}  // namespace ostrel::test
