// The jobs the development server holds for agents: what a job is made of, the document it is
// sent as (with the payload digest the agent checks), and the queues it waits in.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace ostrel::devserver {

using Json = nlohmann::json;

// A job to queue. Members left empty take the defaults shown.
struct JobSpec {
  std::string sessionId{};  // empty: the next session that polls
  std::string id{};         // empty: "job-0001", "job-0002", ...
  std::string kind = "script";
  std::string title{};
  std::string shell = "cmd";
  std::string script{};
  std::vector<std::pair<std::string, std::string>> files{};  // path, content_base64
  std::int32_t timeoutSeconds = 300;
  std::int32_t riskLevel = 0;
  std::string profileId{};
  std::optional<std::string> payloadSha256{};  // sent instead of the computed digest when set
};

// The job document as it is sent to the agent.
[[nodiscard]] Json jobDocument(const JobSpec& job);

// Fails when a text of the job is not valid UTF-8 (JSON could not carry it to the agent
// unchanged).
[[nodiscard]] Result<void> checkJobTexts(const JobSpec& job);

// Job documents waiting for a poll: one queue per session, and one for whichever session polls
// next. Not synchronized: its owner's lock guards it.
class JobQueue {
 public:
  // Gives the job an id when it has none and queues its document for its session (which the
  // caller made sure exists) or for any; returns the id.
  std::string push(JobSpec job);
  // Whether a poll of `sessionId` would find a job.
  [[nodiscard]] bool hasWork(const std::string& sessionId) const;
  // The next job for `sessionId`: from its own queue first, then from the shared one.
  [[nodiscard]] std::optional<Json> take(const std::string& sessionId);

 private:
  std::map<std::string, std::deque<Json>> bySession_;
  std::deque<Json> any_;
  std::uint64_t nextNumber_ = 1;
};

}  // namespace ostrel::devserver
