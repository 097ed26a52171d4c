#include "protocol/exchange.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/constants.h"
#include "base/url.h"

namespace ostrel {
namespace {

bool isFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The bearer token goes along only to the origin it was given for: the same scheme, host and
// port. A subdomain may be another party's server, and another port or plain http another
// service on the same machine.
bool sameOrigin(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.effectivePort() == b.effectivePort();
}

// "Get", "Post": the method as it starts an error text.
std::string methodWord(std::string_view method) {
  std::string out(method);
  for (std::size_t i = 1; i < out.size(); ++i) {
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  }
  return out;
}

}  // namespace

Result<platform::HttpResponse> exchange(platform::HttpClient& client,
                                        const ExchangeRequest& request, std::size_t bodyLimit) {
  const auto deadline = std::chrono::steady_clock::now() + request.timeout;
  auto origin = parseUrl(request.url);
  if (!origin) return fail(origin.error());
  std::optional<Url> redirected;  // where the redirects led, once there was one

  platform::HttpRequest hop;
  hop.method = request.method;
  hop.url = request.url;
  hop.body = request.body;
  hop.discardSuccessBody = request.discardSuccessBody;
  hop.stop = request.stop;
  bool sendsBody = request.method != "GET" && request.method != "HEAD";

  for (int redirects = 0;; ++redirects) {
    const Url& current = redirected ? *redirected : *origin;
    hop.headers.clear();
    hop.headers.reserve(3);
    hop.headers.emplace_back("User-Agent", kUserAgent);
    if (sendsBody) hop.headers.emplace_back("Content-Type", "application/json");
    if (!request.bearer.empty() && sameOrigin(current, *origin)) {
      hop.headers.emplace_back("Authorization", "Bearer ").second.append(request.bearer);
    }
    auto response = client.send(hop, deadline, bodyLimit);
    if (!response) {
      // The client fails only when no answer came: the server has not decided.
      Error error = std::move(response.error());
      error.code = ErrorCode::kUnavailable;
      return fail(std::move(error));
    }
    if (!isFollowedRedirect(response->status) || response->location.empty()) return response;

    auto next = resolveReference(current, response->location);
    if (!next) return fail(next.error());
    // What began on https stays on https: a hop to plain http would carry the request, its
    // body and what the answer brings back (a job to run) in the clear.
    if (origin->scheme == "https" && next->scheme != "https") {
      return fail(methodWord(request.method) + " \"" + next->toString() +
                  "\": redirect to a non-HTTPS URL refused");
    }
    if (redirects == kMaxRedirects) {
      return fail(methodWord(request.method) + " \"" + next->toString() + "\": stopped after " +
                  std::to_string(kMaxRedirects) + " redirects");
    }
    if (response->status <= 303 && hop.method != "GET" && hop.method != "HEAD") {
      hop.method = "GET";
      hop.body = {};
      sendsBody = false;
    }
    redirected = std::move(*next);
    hop.url = redirected->toString();
  }
}

std::string httpErrorText(std::string_view prefix, int status, std::string_view body) {
  std::string text;
  text.reserve(prefix.size() + body.size() + 16);
  text.append(prefix).append("HTTP ").append(std::to_string(status)).append(": ").append(body);
  return text;
}

std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value) {
  constexpr std::int64_t kCap = 24 * 60 * 60;
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  std::int64_t seconds = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    seconds = std::min<std::int64_t>(kCap, seconds * 10 + (c - '0'));
  }
  return std::chrono::seconds(seconds);
}

Result<void> postSessionDocument(platform::HttpClient& client, std::string url,
                                 std::string_view bearer, std::string_view document,
                                 std::string_view errorPrefix, std::stop_token stop) {
  ExchangeRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.bearer = bearer;
  request.body = document;
  request.discardSuccessBody = true;
  request.stop = std::move(stop);
  auto response = exchange(client, request, kErrorBodyLimit);
  if (!response) return fail(std::move(response.error()));
  if (isSuccess(response->status)) return {};
  Error error{httpErrorText(errorPrefix, response->status, response->body)};
  if (isTransientStatus(response->status)) {
    error.code = ErrorCode::kUnavailable;
    error.retryAfter = parseRetryAfter(response->retryAfter);
  }
  return fail(std::move(error));
}

}  // namespace ostrel
