// A recording stand-in for the protocol client's calls that jobs make (events, completion
// reports, artifact uploads), for the job flow tests. Every call is recorded in order; a test may
// make calls fail.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace ostrel::test {

struct SentEvent {
  std::string type;  // "output", "inventory", "completed", or "artifact" for an upload
  std::string jobId;
  std::string stream;         // output
  std::string chunk;          // output
  std::int32_t exitCode = 0;  // completed
  std::string error;          // completed
  std::string name;           // artifact
  std::string mediaType;      // artifact
  std::string content;        // artifact
  Json inventory;             // inventory
};

class FakeServer {
 public:
  static FakeServer& instance();

  void reset();
  [[nodiscard]] std::vector<SentEvent> events() const;
  // Waits until `pred` holds for the events so far; false when `timeout` passed first.
  [[nodiscard]] bool waitFor(const std::function<bool(const std::vector<SentEvent>&)>& pred,
                             std::chrono::milliseconds timeout) const;

  // Returns an error text for calls that should fail (after they were recorded).
  void setRefusal(std::function<std::optional<std::string>(const SentEvent&)> refuse);

  // Records one call; the error text when it is refused.
  std::optional<std::string> record(SentEvent event);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<SentEvent> events_;
  std::function<std::optional<std::string>(const SentEvent&)> refuse_;
};

}  // namespace ostrel::test
