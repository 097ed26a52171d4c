// The common exchange with the management server: headers, the 45-second bound over the whole
// exchange (redirects included), redirects, body limits and error texts.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "platform/http.h"

namespace ostrel {

inline constexpr std::chrono::seconds kRequestTimeout{45};
inline constexpr int kMaxRedirects = 10;

inline constexpr std::size_t kEnrollBodyLimit = 2097152;  // 2 MiB
inline constexpr std::size_t kPollBodyLimit = 12582912;   // 12 MiB
inline constexpr std::size_t kErrorBodyLimit = 1048576;   // 1 MiB (event, artifact)

struct ExchangeRequest {
  std::string method;       // "GET" or "POST"
  std::string url;          // absolute
  std::string_view bearer;  // session token; empty: no Authorization header
  std::string_view body;    // JSON text for a POST (sent with Content-Type application/json)
  // The caller ignores the body of a 2xx answer (events, artifacts): it is not kept.
  bool discardSuccessBody = false;
  // The bound over the whole exchange; shorter only in tests.
  std::chrono::milliseconds timeout = kRequestTimeout;
  // Gives the exchange up at once when requested (see platform::HttpRequest::stop).
  std::stop_token stop{};
};

// Why an exchange failed, and whether the same request sent again later may succeed: an error
// is transient (ErrorCode::kUnavailable) when the server has not decided about the request: no
// answer came (the connection was refused, reset or closed without an answer, or the deadline
// passed), or the answer was 408, 429 or 5xx, with the pause its Retry-After asked for. Any other
// answer is the server's word, and a request the agent refuses itself (a bad address, a redirect
// it will not follow, an answer over its limit) is its own: both are final (ErrorCode::kFailed),
// as is any error not marked otherwise.

// Sends the request, following redirects (at most 10: 301/302/303 turn a POST into a GET without
// body; 307/308 repeat it), all within 45 seconds. Authorization goes only to the request's own
// origin (scheme, host and port). A request that began on https never leaves it: a redirect to
// any other scheme fails with `Get "<url>": redirect to a non-HTTPS URL refused`, nothing sent
// there; that refusal is the agent's own decision, not a transport failure, and trying again
// cannot change it. Returns the last answer with at most `bodyLimit` bytes of its body (a read
// error in the body is ignored), whatever its status. Fails with the URL parser's error or the
// agent's own refusal (final), or with the HTTP client's error when no answer came (transient).
[[nodiscard]] Result<platform::HttpResponse> exchange(platform::HttpClient& client,
                                                      const ExchangeRequest& request,
                                                      std::size_t bodyLimit);

[[nodiscard]] inline bool isSuccess(int status) { return status / 100 == 2; }

// 408, 429 and 5xx: answers that say the server did not decide about the request.
[[nodiscard]] inline bool isTransientStatus(int status) {
  return status == 408 || status == 429 || status / 100 == 5;
}

// A Retry-After value given as a number of seconds (blanks around it allowed; a huge number is
// capped at a day). std::nullopt for anything else, the HTTP-date form included.
[[nodiscard]] std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value);

// "<prefix>HTTP <status>: <body>", the body byte for byte.
[[nodiscard]] std::string httpErrorText(std::string_view prefix, int status, std::string_view body);

// POSTs a JSON document to a session address with the session's bearer token. Any 2xx answer is
// success and its body is not read; otherwise the error is httpErrorText(errorPrefix, status,
// first 1 MiB of the body), transient for 408, 429 and 5xx with the answer's Retry-After. The
// exchange's error when no answer came (or `stop` gave it up).
[[nodiscard]] Result<void> postSessionDocument(platform::HttpClient& client, std::string url,
                                               std::string_view bearer, std::string_view document,
                                               std::string_view errorPrefix,
                                               std::stop_token stop = {});

}  // namespace ostrel
