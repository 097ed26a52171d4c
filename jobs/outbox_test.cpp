#include "jobs/outbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/manual_clock.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

ExchangeError transientError() {
  ExchangeError e(Error{"event HTTP 503: down"});
  e.transient = true;
  return e;
}

// A server in a function: answers each try of a document as `answer` says (given the document
// and how often it was tried before), and records every try.
class FakeServer {
 public:
  using Answer = std::function<ExchangeResult<void>(const std::string& document, int before)>;

  explicit FakeServer(Answer answer) : answer_(std::move(answer)) {}

  ExchangeResult<void> send(std::string_view document) {
    Answer answer;
    int before = 0;
    {
      std::lock_guard lock(mu_);
      for (const auto& t : tries_) before += t == document;
      tries_.emplace_back(document);
      answer = answer_;
      changed_.notify_all();
    }
    ExchangeResult<void> result = answer(std::string(document), before);
    if (result) {
      std::lock_guard lock(mu_);
      taken_.emplace_back(document);
    }
    return result;
  }
  Outbox::Send sender() {
    return [this](std::string_view d) { return send(d); };
  }

  void setAnswer(Answer answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }
  std::vector<std::string> tries() const {
    std::lock_guard lock(mu_);
    return tries_;
  }
  std::vector<std::string> taken() const {
    std::lock_guard lock(mu_);
    return taken_;
  }
  bool waitForTries(std::size_t n) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 60s, [&] { return tries_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  Answer answer_;
  std::vector<std::string> tries_;
  std::vector<std::string> taken_;
};

DeliveryLimits quickRetries() {
  DeliveryLimits limits;
  limits.retry = RetrySchedule{1ms, 4ms, 10ms};
  return limits;
}

const FakeServer::Answer kDown = [](const std::string&, int) -> ExchangeResult<void> {
  return Unexpected<ExchangeError>(transientError());
};
const FakeServer::Answer kUp = [](const std::string&, int) -> ExchangeResult<void> { return {}; };

TEST(Outbox, SendsInOrderAgainAfterTransientFailuresAndNeverRepeatsAFinalAnswer) {
  FakeServer server([](const std::string& d, int before) -> ExchangeResult<void> {
    if (d == "a" && before < 2) return Unexpected<ExchangeError>(transientError());
    if (d == "b") return fail("event HTTP 404: no such job");
    if (d == "done" && before < 1) return Unexpected<ExchangeError>(transientError());
    return {};
  });
  Outbox outbox(systemClock(), server.sender(), quickRetries());
  outbox.push("j", "a", true);
  outbox.push("j", "b", true);
  outbox.push("j", "c", true);
  outbox.push("j", "notice", false);
  outbox.flush("j");
  EXPECT_EQ(server.tries(), (std::vector<std::string>{"a", "a", "a", "b", "c", "notice"}));

  auto done = outbox.sendNow("j", [&] { return server.send("done"); });
  EXPECT_TRUE(done);
  EXPECT_EQ(server.taken(), (std::vector<std::string>{"a", "c", "notice", "done"}));
  EXPECT_EQ(outbox.takeDropped("j"), 0u);
}

TEST(Outbox, ReadingNeverWaitsForAServerThatIsDown) {
  FakeServer server(kDown);
  DeliveryLimits limits = quickRetries();
  limits.maxUnsentBytes = 12;  // two of the six-byte lines below
  Outbox outbox(systemClock(), server.sender(), limits);
  auto pushed = std::async(std::launch::async, [&] {
    for (int i = 0; i < 100; ++i) outbox.push("j", "line" + std::to_string(10 + i), true);
    outbox.push("j", "notice", false);  // the agent's own notices are never dropped
  });
  ASSERT_EQ(pushed.wait_for(60s), std::future_status::ready) << "push waited for the server";
  EXPECT_EQ(outbox.takeDropped("j"), 98u);
  EXPECT_EQ(outbox.takeDropped("j"), 0u) << "counted once";

  server.setAnswer(kUp);
  outbox.flush("j");
  EXPECT_EQ(server.taken(), (std::vector<std::string>{"line10", "line11", "notice"}));
}

TEST(Outbox, ASlowServerSlowsReadingDownInsteadOfLosingLines) {
  FakeServer server([](const std::string&, int) -> ExchangeResult<void> {
    std::this_thread::sleep_for(1ms);
    return {};
  });
  DeliveryLimits limits = quickRetries();
  limits.maxUnsentBytes = 12;
  Outbox outbox(systemClock(), server.sender(), limits);
  std::vector<std::string> lines;
  for (int i = 0; i < 50; ++i) {
    lines.push_back("line" + std::to_string(10 + i));
    outbox.push("j", lines.back(), true);
  }
  outbox.flush("j");
  EXPECT_EQ(server.taken(), lines);
  EXPECT_EQ(outbox.takeDropped("j"), 0u);
}

TEST(Outbox, DeliveryEndsAtItsBoundAfterTheJobEnded) {
  test::ManualClock clock;
  FakeServer server(kDown);
  Outbox outbox(clock, server.sender());  // the real schedule and bound
  outbox.push("j", "a", true);
  outbox.push("j", "b", true);
  ASSERT_TRUE(server.waitForTries(1));
  const auto start = clock.now();
  auto completion = std::async(std::launch::async, [&] {
    outbox.flush("j");  // the job has ended: its bound starts
    return outbox.sendNow("j", [&] { return server.send("completed"); });
  });
  // Minutes pass, one at a time, while a task waits for its next try; each gives the failing
  // report another try. A try in flight takes no time on this clock, however slowly it runs.
  while (completion.wait_for(5ms) != std::future_status::ready) {
    ASSERT_LT(clock.now() - start, 30min) << "delivery did not end";
    if (clock.hasWaiter()) clock.advance(1min);
  }
  auto sent = completion.get();
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().transient);
  EXPECT_GE(clock.now() - start, kDeliveryBound);
  auto tries = server.tries();
  EXPECT_GE(std::count(tries.begin(), tries.end(), "a"), 2) << "tried again before the bound";
  EXPECT_EQ(std::count(tries.begin(), tries.end(), "b"), 0) << "dropped untried after the bound";
  EXPECT_EQ(std::count(tries.begin(), tries.end(), "completed"), 1) << "once, past the bound";
}

TEST(Outbox, AStopEndsRetriesAndDropsWhatIsLeftAfterItsDeadline) {
  FakeServer server(kDown);
  Outbox outbox(systemClock(), server.sender(), quickRetries());
  outbox.push("j", "a", true);
  ASSERT_TRUE(server.waitForTries(2)) << "a is retried while nothing stops it";
  outbox.push("j", "b", true);
  outbox.stop(systemClock().now() + 1h);
  outbox.flush("j");
  EXPECT_FALSE(outbox.sendNow("j", [&] { return server.send("completed"); }));
  auto tries = server.tries();
  EXPECT_EQ(std::count(tries.begin(), tries.end(), "b"), 1) << "one try after the stop";
  EXPECT_EQ(std::count(tries.begin(), tries.end(), "completed"), 1);

  outbox.stop(systemClock().now());  // the stop's deadline has come
  outbox.push("j", "c", true);
  outbox.flush("j");
  tries = server.tries();
  EXPECT_EQ(std::count(tries.begin(), tries.end(), "c"), 0);
}

TEST(Outbox, WithoutASenderTaskReportsGoOutOnTheCallersTask) {
  FakeServer server(kUp);
  Outbox outbox(systemClock(), server.sender(), quickRetries(),
                [](std::function<void()>) -> Result<std::thread> { return fail("no threads"); });
  outbox.push("j", "a", true);
  EXPECT_EQ(server.taken(), std::vector<std::string>{"a"}) << "sent before push returned";
  outbox.flush("j");
}

}  // namespace
}  // namespace ostrel
