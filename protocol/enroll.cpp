#include "protocol/enroll.h"

#include <utility>

#include "base/constants.h"
#include "protocol/exchange.h"
#include "protocol/records.h"

namespace ostrel {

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
  auto response = exchange(session.client, request, kEnrollBodyLimit);
  if (!response) return fail(response.error());
  if (!isSuccess(response->status)) {
    return fail(httpErrorText("enrollment failed: ", response->status, response->body));
  }
  auto answer = decodeEnrollmentResponse(response->body);
  if (!answer) return fail(answer.error());
  if (answer->SessionID.empty() || answer->SessionToken.empty()) {
    return fail("server returned incomplete enrollment response");
  }
  if (answer->ArtifactURL.empty()) {
    answer->ArtifactURL = session.ServerURL + "/api/v1/agent/artifact";
  }
  session.enrollment = std::move(*answer);
  return {};
}

}  // namespace ostrel
