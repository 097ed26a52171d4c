/*
 * Builds the events a session sends and posts each as one request to the session's event URL with
 * its session token. The DOM events all start from baseEvent, which sets the session id and type,
 * and postEvent writes them canonically. Output events take a path without a DOM, outputEventText,
 * whose text must equal the canonical writer's. complete keeps a failure from its caller, printing
 * it instead of returning it.
 */
#include "protocol/events.h"

#include <utility>

#include "base/text.h"
#include "platform/console.h"
#include "protocol/exchange.h"

namespace ostrel {
namespace {

// The id is read from session.enrollment, so an event built before enrollment carries an empty
// session_id.
Json baseEvent(const Session& session, std::string_view type) {
  Json event = Json::object();
  event["session_id"] = session.enrollment.SessionID;
  event["type"] = type;
  return event;
}

}  // namespace

// The "event " prefix is what gives failures their "event HTTP <status>: <body>" text.
Result<void> postEventText(Session& session, std::string_view document) {
  return postSessionDocument(session.client, session.enrollment.EventURL,
                             session.enrollment.SessionToken, document, "event ", session.cutoff);
}

Json heartbeatEvent(const Session& session, const std::vector<std::string>& localIPs) {
  Json event = baseEvent(session, "heartbeat");
  Json ips = Json::array();  // never null, even without addresses
  for (const auto& ip : localIPs) ips.push_back(ip);
  event["local_ips"] = std::move(ips);
  return event;
}

Json outputEvent(const Session& session, std::string_view jobId, std::string_view stream,
                 std::string_view chunk) {
  Json event = baseEvent(session, "output");
  event["job_id"] = jobId;
  event["stream"] = stream;
  event["chunk"] = chunk;
  return event;
}

Json inventoryEvent(const Session& session, std::string_view jobId, Json inventory) {
  Json event = baseEvent(session, "inventory");
  event["job_id"] = jobId;
  event["inventory"] = std::move(inventory);
  return event;
}

Json completedEvent(const Session& session, std::string_view jobId, std::int32_t exitCode,
                    std::string_view error) {
  Json event = baseEvent(session, "completed");
  event["job_id"] = jobId;
  event["exit_code"] = exitCode;
  event["error"] = error;
  return event;
}

Result<void> postEvent(Session& session, const Json& document) {
  return postEventText(session, writeCanonical(document));
}

std::string outputEventText(std::string_view sessionId, std::string_view jobId,
                            std::string_view stream, std::string_view chunk) {
  // Keys in the canonical writer's order.
  std::string document;
  // The 96 extra bytes cover the key text, the stream and the type; escaping can make the text
  // longer, so this is only a first size.
  document.reserve(chunk.size() + jobId.size() + sessionId.size() + 96);
  // appendJsonString must escape exactly as writeCanonical does, since output events are compared
  // byte for byte with outputEvent's canonical text.
  document += "{\"chunk\":";
  appendJsonString(document, chunk);
  document += ",\"job_id\":";
  appendJsonString(document, jobId);
  document += ",\"session_id\":";
  appendJsonString(document, sessionId);
  document += ",\"stream\":";
  appendJsonString(document, stream);
  document += ",\"type\":\"output\"}";
  return document;
}

Result<void> postOutput(Session& session, std::string_view jobId, std::string_view stream,
                        std::string_view chunk) {
  return postEventText(session,
                       outputEventText(session.enrollment.SessionID, jobId, stream, chunk));
}

std::string completionFailureText(const Error& error) {
  return "Could not report job completion: " + text::consoleText(error.text) + "\n";
}

void complete(Session& session, std::string_view jobId, std::int32_t exitCode,
              const std::optional<Error>& error) {
  // Without an error the member is still sent, as an empty string, never null.
  auto posted =
      postEvent(session, completedEvent(session, jobId, exitCode, error ? error->text : ""));
  // complete returns nothing, so a delivery failure shows only as this printed line.
  if (!posted) {
    platform::writeStdout(completionFailureText(posted.error()));
  }
}

}  // namespace ostrel
