#include "protocol/enroll.h"

#include <utility>

#include "base/constants.h"
#include "base/text.h"
#include "protocol/exchange.h"
#include "protocol/records.h"

namespace ostrel {
namespace {

// The token becomes a header line of every later request: a line break would add headers of the
// server's choosing, a NUL would cut it short.
bool isHeaderSafe(std::string_view token) {
  for (char c : token) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return false;
  }
  return true;
}

bool startsWithHttps(std::string_view url) {
  constexpr std::string_view kHttps = "https://";
  return url.size() >= kHttps.size() && text::equalFoldAscii(url.substr(0, kHttps.size()), kHttps);
}

// A session begun over https keeps to https: the token would otherwise go out in the clear.
// An address left empty is not checked here (its exchange fails when it is used).
bool keepsToHttps(const EnrollmentResponse& answer) {
  for (const std::string* url : {&answer.PollURL, &answer.EventURL, &answer.ArtifactURL}) {
    if (!url->empty() && !startsWithHttps(*url)) return false;
  }
  return true;
}

}  // namespace

Json enrollmentRequest(std::string_view token, std::string_view mode, HostDescription host) {
  // The writer sorts the keys; the order here is the order of the description's fields.
  Json request = Json::object();
  request["enrollment_token"] = token;
  request["agent_id"] = std::move(host.AgentID);
  request["hostname"] = std::move(host.HostName);
  request["architecture"] = kArchitecture;
  Json ips = Json::array();  // never null, even without addresses
  for (auto& ip : host.LocalIPs) ips.push_back(std::move(ip));
  request["local_ips"] = std::move(ips);
  request["inventory"] = std::move(host.Inventory);
  request["agent_version"] = kAgentVersion;
  request["protocol_version"] = kProtocolVersion;
  request["mode"] = mode;
  request["os_name"] = std::move(host.OSName);
  Json capabilities = Json::array();
  for (const char* c : kCapabilities) capabilities.push_back(c);
  request["capabilities"] = std::move(capabilities);
  return request;
}

Result<void> enroll(Session& session, std::string_view token, std::string_view mode,
                    HostDescription host) {
  const std::string body = writeCanonical(enrollmentRequest(token, mode, std::move(host)));
  ExchangeRequest request;  // no Authorization: the token travels in the body
  request.method = "POST";
  request.url = session.ServerURL + "/api/v1/agent/enroll";
  request.body = body;
  request.stop = session.stop;
  auto response = exchange(session.client, request, kEnrollBodyLimit);
  if (!response) return fail(response.error());
  if (!isSuccess(response->status)) {
    return fail(httpErrorText("enrollment failed: ", response->status, response->body));
  }
  auto answer = decodeEnrollmentResponse(response->body);
  if (!answer) return fail(answer.error());
  if (answer->SessionID.empty() || answer->SessionToken.empty() ||
      !isHeaderSafe(answer->SessionToken) ||
      (startsWithHttps(session.ServerURL) && !keepsToHttps(*answer))) {
    return fail("server returned incomplete enrollment response");
  }
  if (answer->ArtifactURL.empty()) {
    answer->ArtifactURL = session.ServerURL + "/api/v1/agent/artifact";
  }
  session.enrollment = std::move(*answer);
  return {};
}

}  // namespace ostrel
