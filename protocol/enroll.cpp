#include "protocol/enroll.h"

#include <utility>

#include "base/constants.h"
#include "identity/machine_id.h"
#include "platform/host.h"
#include "probes/host_facts.h"
#include "probes/inventory.h"
#include "protocol/exchange.h"
#include "protocol/records.h"

namespace ostrel {

Json enrollmentRequest(const Agent& agent) {
  auto host = platform::hostName();
  std::string hostName = host ? std::move(*host) : std::string();
  Json inventory = collectInventory(kDefaultProfile, agent.cfg.Mode);

  // Values are computed in this order (the agent id may create its file); the writer sorts keys.
  Json request = Json::object();
  request["enrollment_token"] = agent.cfg.EnrollmentToken;
  request["agent_id"] = persistentMachineID(agent.cfg.WorkDir, hostName);
  request["hostname"] = hostName;
  request["architecture"] = kArchitecture;
  Json ips = Json::array();
  for (auto& ip : localIPs()) ips.push_back(std::move(ip));
  request["local_ips"] = std::move(ips);
  request["inventory"] = std::move(inventory);
  request["agent_version"] = kAgentVersion;
  request["protocol_version"] = kProtocolVersion;
  request["mode"] = agent.cfg.Mode;
  request["os_name"] = windowsEnvironment();
  Json capabilities = Json::array();
  for (const char* c : kCapabilities) capabilities.push_back(c);
  request["capabilities"] = std::move(capabilities);
  return request;
}

Result<void> enroll(Agent& agent) {
  const std::string body = writeCanonical(enrollmentRequest(agent));
  ExchangeRequest request;  // no Authorization: the token travels in the body
  request.method = "POST";
  request.url = agent.cfg.ServerURL + "/api/v1/agent/enroll";
  request.body = body;
  auto response = exchange(agent.client, request, kEnrollBodyLimit);
  if (!response) return fail(response.error());
  if (!isSuccess(response->status)) {
    return fail(httpErrorText("enrollment failed: ", response->status, response->body));
  }
  auto session = decodeEnrollmentResponse(response->body);
  if (!session) return fail(session.error());
  if (session->SessionID.empty() || session->SessionToken.empty()) {
    return fail("server returned incomplete enrollment response");
  }
  if (session->ArtifactURL.empty()) {
    session->ArtifactURL = agent.cfg.ServerURL + "/api/v1/agent/artifact";
  }
  agent.enrollment = std::move(*session);
  return {};
}

}  // namespace ostrel
