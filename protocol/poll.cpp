#include "protocol/poll.h"

#include <algorithm>
#include <utility>

#include "base/url.h"
#include "protocol/exchange.h"
#include "protocol/records.h"

namespace ostrel {

Result<std::string> pollAddress(std::string_view pollUrl, std::string_view sessionId) {
  auto url = parseUrl(pollUrl);
  if (!url) return fail(url.error());
  QueryParams params = parseQuery(url->query);
  std::erase_if(params, [](const auto& p) { return p.first == "session_id"; });
  params.emplace_back("session_id", std::string(sessionId));
  url->query = encodeQuery(std::move(params));
  url->hasQuery = true;
  return url->toString();
}

Result<void> pollOnce(Session& session, const StartJob& startJob) {
  auto address = pollAddress(session.enrollment.PollURL, session.enrollment.SessionID);
  if (!address) return fail(address.error());
  ExchangeRequest request;
  request.method = "GET";
  request.url = std::move(*address);
  request.bearer = session.enrollment.SessionToken;
  request.stop = session.stop;
  auto response = exchange(session.client, request, kPollBodyLimit);
  if (!response) return fail(response.error());
  if (response->status == 204) return {};
  if (!isSuccess(response->status)) {
    return fail(httpErrorText("poll failed: ", response->status, response->body));
  }
  auto decoded = decodePollResponse(response->body);
  if (!decoded) return fail(decoded.error());
  if (decoded->Type == "execute_job" && decoded->job) startJob(std::move(*decoded->job));
  return {};
}

}  // namespace ostrel
