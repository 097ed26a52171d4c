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

Error transientError() { return Error{"event HTTP 503: down", ErrorCode::kUnavailable}; }

// A server in a function: answers each try of a document as `answer` says (given the document
// and how often it was tried before), and records every try.
class FakeServer {
 public:
  using Answer = std::function<Result<void>(const std::string& document, int before)>;

  explicit FakeServer(Answer answer) : answer_(std::move(answer)) {}

  Result<void> send(std::string_view document) {
    Answer answer;
    int before = 0;
    {
      std::lock_guard lock(mu_);
      for (const auto& t : tries_) before += t == document;
      tries_.emplace_back(document);
      answer = answer_;
      changed_.notify_all();
    }
    Result<void> result = answer(std::string(document), before);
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

const FakeServer::Answer kDown = [](const std::string&, int) -> Result<void> {
  return fail(transientError());
};
const FakeServer::Answer kUp = [](const std::string&, int) -> Result<void> { return {}; };

TEST(Outbox, SendsInOrderAgainAfterTransientFailuresAndNeverRepeatsAFinalAnswer) {
  FakeServer server([](const std::string& d, int before) -> Result<void> {
    if (d == "a" && before < 2) return fail(transientError());
    if (d == "b") return fail("event HTTP 404: no such job");
    if (d == "done" && before < 1) return fail(transientError());
    return {};
  });
  Outbox outbox(systemClock(), server.sender(), quickRetries());
  outbox.push("j", "a", Queued::Line);
  outbox.push("j", "b", Queued::Line);
  outbox.push("j", "c", Queued::Line);
  outbox.push("j", "notice", Queued::Notice);
  outbox.flush("j");
  EXPECT_EQ(server.tries(), (std::vector<std::string>{"a", "a", "a", "b", "c", "notice"}));

  auto done = outbox.sendNow(
      "j", [&] { return server.send("done"); }, true);
  EXPECT_TRUE(done);
  EXPECT_EQ(server.taken(), (std::vector<std::string>{"a", "c", "notice", "done"}));
  EXPECT_EQ(outbox.takeDropped("j"), 0u);
}

TEST(Outbox, ReadingNeverWaitsForAServerThatIsDown) {
  FakeServer server(kDown);
  DeliveryLimits limits = quickRetries();
  limits.maxUnsentBytes = 2 * Outbox::queuedBytes("j", "line10");  // two of the lines below
  Outbox outbox(systemClock(), server.sender(), limits);
  auto pushed = std::async(std::launch::async, [&] {
    for (int i = 0; i < 100; ++i) outbox.push("j", "line" + std::to_string(10 + i), Queued::Line);
    outbox.push("j", "notice", Queued::Notice);  // the agent's own notices are never dropped
  });
  ASSERT_EQ(pushed.wait_for(60s), std::future_status::ready) << "push waited for the server";
  EXPECT_EQ(outbox.takeDropped("j"), 98u);
  EXPECT_EQ(outbox.takeDropped("j"), 0u) << "counted once";

  server.setAnswer(kUp);
  outbox.flush("j");
  EXPECT_EQ(server.taken(), (std::vector<std::string>{"line10", "line11", "notice"}));
}

TEST(Outbox, ASlowServerSlowsReadingDownInsteadOfLosingLines) {
  FakeServer server([](const std::string&, int) -> Result<void> {
    std::this_thread::sleep_for(1ms);
    return {};
  });
  DeliveryLimits limits = quickRetries();
  limits.maxUnsentBytes = 2 * Outbox::queuedBytes("j", "line10");
  Outbox outbox(systemClock(), server.sender(), limits);
  std::vector<std::string> lines;
  for (int i = 0; i < 50; ++i) {
    lines.push_back("line" + std::to_string(10 + i));
    outbox.push("j", lines.back(), Queued::Line);
  }
  outbox.flush("j");
  EXPECT_EQ(server.taken(), lines);
  EXPECT_EQ(outbox.takeDropped("j"), 0u);
}

TEST(Outbox, DeliveryEndsAtItsBoundAfterTheJobEnded) {
  test::ManualClock clock;
  FakeServer server(kDown);
  Outbox outbox(clock, server.sender());  // the real schedule and bound
  outbox.push("j", "a", Queued::Line);
  outbox.push("j", "b", Queued::Line);
  ASSERT_TRUE(server.waitForTries(1));
  const auto start = clock.now();
  auto completion = std::async(std::launch::async, [&] {
    outbox.flush("j");  // the job has ended: its bound starts
    return outbox.sendNow(
        "j", [&] { return server.send("completed"); }, true);
  });
  // Minutes pass, one at a time, while a task waits for its next try; each gives the failing
  // report another try. A try in flight takes no time on this clock, however slowly it runs.
  while (completion.wait_for(5ms) != std::future_status::ready) {
    ASSERT_LT(clock.now() - start, 30min) << "delivery did not end";
    if (clock.hasWaiter()) clock.advance(1min);
  }
  auto sent = completion.get();
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().transient());
  EXPECT_GE(clock.now() - start, kDeliveryBound);
  auto tries = server.tries();
  EXPECT_GE(std::count(tries.begin(), tries.end(), "a"), 2) << "tried again before the bound";
  EXPECT_EQ(std::count(tries.begin(), tries.end(), "b"), 0) << "dropped untried after the bound";
  EXPECT_EQ(std::count(tries.begin(), tries.end(), "completed"), 1) << "once, past the bound";
  EXPECT_EQ(outbox.takeDropped("j"), 1u) << "b, dropped untried, is counted";
}

// Past the bound no further artifact is tried at all; the completion and the notice of dropped
// lines (the last reports) still get their one try each.
TEST(Outbox, PastTheBoundOnlyTheLastReportsAreTried) {
  test::ManualClock clock;
  FakeServer server(kDown);
  Outbox outbox(clock, server.sender());
  auto upload = std::async(std::launch::async, [&] {
    return outbox.sendNow(
        "j", [&] { return server.send("artifact1"); }, false);
  });
  const auto start = clock.now();
  while (upload.wait_for(5ms) != std::future_status::ready) {
    ASSERT_LT(clock.now() - start, 30min) << "the upload did not end";
    if (clock.hasWaiter()) clock.advance(1min);
  }
  EXPECT_FALSE(upload.get());
  const std::size_t before = server.tries().size();
  auto next = outbox.sendNow(
      "j", [&] { return server.send("artifact2"); }, false);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().text, kBoundPassedText);
  EXPECT_TRUE(outbox.pastBound("j"));
  EXPECT_FALSE(outbox.sendNow(
      "j", [&] { return server.send("completed"); }, true));
  auto tries = server.tries();
  EXPECT_EQ(tries.size(), before + 1);
  EXPECT_EQ(tries.back(), "completed");
}

Error retryAfter(std::chrono::seconds seconds) {
  Error e = transientError();
  e.retryAfter = seconds;
  return e;
}

// At a stop nothing waits for a retry: the report in its pause (Retry-After: 30) is tried once
// more at once, the queued completions go before the lines, every report gets one try after the
// stop and is then given up, and a completion given up is told to `lost`.
TEST(Outbox, AStopTriesEveryReportOnceMoreAtOnceTheCompletionsFirst) {
  test::ManualClock clock;
  FakeServer server([](const std::string&, int) -> Result<void> { return fail(retryAfter(30s)); });
  std::mutex mu;
  std::vector<std::string> lost;
  Outbox outbox(clock, server.sender(), {}, startThread, [&](const Error& e) {
    std::lock_guard lock(mu);
    lost.push_back(e.text);
  });
  outbox.push(JobRun("j", 1), "one", Queued::Line);
  outbox.push(JobRun("j", 1), "two", Queued::Line);
  ASSERT_TRUE(server.waitForTries(1));
  outbox.push(JobRun("w", 2), "w-completed", Queued::Completion);
  outbox.push(JobRun("x", 3), "x-completed", Queued::Completion);
  outbox.stop(clock.now() + 5s);
  // No time passes on the clock: nothing waits.
  outbox.flush(JobRun("j", 1));
  ASSERT_TRUE(outbox.waitUntilEmpty(clock.now() + 1h));
  EXPECT_EQ(server.tries(),
            (std::vector<std::string>{"one", "one", "w-completed", "x-completed", "two"}));
  std::lock_guard lock(mu);
  EXPECT_EQ(lost.size(), 2u);
}

// After the stop's time for lines, a flush no longer waits for lines, so that the completion
// after it keeps its time; the cutoff then gives up whatever is left.
TEST(Outbox, AfterTheStopsTimeForLinesTheFlushReturnsAndTheCutoffDropsTheRest) {
  test::ManualClock clock;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  FakeServer server([&](const std::string&, int) -> Result<void> {
    released.wait();  // a server that does not answer
    return {};
  });
  Outbox outbox(clock, server.sender());
  outbox.push("j", "a", Queued::Line);
  outbox.push("j", "b", Queued::Line);
  ASSERT_TRUE(server.waitForTries(1));
  outbox.stop(clock.now() + 5s);
  auto flushed = std::async(std::launch::async, [&] { outbox.flush("j"); });
  EXPECT_EQ(flushed.wait_for(50ms), std::future_status::timeout);
  clock.advance(5s);
  ASSERT_EQ(flushed.wait_for(60s), std::future_status::ready);
  outbox.giveUp();
  release.set_value();
  ASSERT_TRUE(outbox.waitUntilEmpty(clock.now() + 1h));
  EXPECT_EQ(server.tries(), std::vector<std::string>{"a"});
}

// A line waiting for room (a slow server) ends at the run's cut-off, counted as dropped; the
// lines of a run past its deadline that are not sent within their time are dropped and counted.
TEST(Outbox, TheCutOffEndsAWaitForRoomAndLateLinesAreDropped) {
  test::ManualClock clock;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  FakeServer server([&](const std::string&, int) -> Result<void> {
    released.wait();  // slow, not failing
    return {};
  });
  DeliveryLimits limits;
  limits.maxUnsentBytes = 3 * Outbox::queuedBytes("j", "line1");
  Outbox outbox(clock, server.sender(), limits);
  for (int i = 1; i <= 3; ++i) outbox.push("j", "line" + std::to_string(i), Queued::Line);
  ASSERT_TRUE(server.waitForTries(1));
  auto waiting = std::async(std::launch::async, [&] { outbox.push("j", "line4", Queued::Line); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout) << "a slow server slows down";
  outbox.cutOff("j");
  ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(outbox.takeDropped("j"), 1u);

  outbox.dropQueuedAfter("j", clock.now() + 2s);
  clock.advance(2s);
  release.set_value();
  outbox.flush("j");
  EXPECT_EQ(server.tries(), std::vector<std::string>{"line1"});
  EXPECT_EQ(outbox.takeDropped("j"), 2u) << "line2 and line3, untried";
}

// Every queued byte counts: a document's job id and its place in the queue too, and a notice
// repeated while the queue is full is queued once.
TEST(Outbox, EveryQueuedByteCountsAndRepeatedNoticesAreQueuedOnce) {
  FakeServer server(kDown);
  DeliveryLimits limits = quickRetries();
  limits.maxUnsentBytes = 100 * Outbox::queuedBytes("job", "x");
  Outbox outbox(systemClock(), server.sender(), limits);
  EXPECT_GT(Outbox::queuedBytes("job", "x"), std::string("job").size() + 1 + 32);
  outbox.push("job", "x", Queued::Line);
  ASSERT_TRUE(server.waitForTries(2)) << "failing";
  for (int i = 0; i < 1000; ++i) outbox.push("job", "x", Queued::Line);
  EXPECT_EQ(outbox.takeDropped("job"), 901u) << "99 lines fit beside the one being tried";
  for (int i = 0; i < 1000; ++i) outbox.push("job", "too long", Queued::Notice);
  outbox.push("job", "other", Queued::Notice);
  server.setAnswer(kUp);
  outbox.flush("job");
  auto taken = server.taken();
  EXPECT_EQ(std::count(taken.begin(), taken.end(), "too long"), 1);
  EXPECT_EQ(std::count(taken.begin(), taken.end(), "other"), 1);
  EXPECT_EQ(std::count(taken.begin(), taken.end(), "x"), 100);
}

// Two deliveries of one id are two runs: a completion of the second (turned away) starts no
// bound of the first, takes none of its counts and forgets nothing of it.
TEST(Outbox, TwoDeliveriesOfOneIdKeepTheirOwnBoundsAndCounts) {
  test::ManualClock clock;
  FakeServer server(kDown);
  DeliveryLimits limits;
  limits.maxUnsentBytes = Outbox::queuedBytes(JobRun("j", 1), "a");
  Outbox outbox(clock, server.sender(), limits);
  const JobRun running("j", 1);
  const JobRun turnedAway("j", 2);
  outbox.push(running, "a", Queued::Line);
  ASSERT_TRUE(server.waitForTries(1));
  outbox.push(running, "b", Queued::Line);  // no room while failing: dropped
  outbox.push(turnedAway, "j-refused", Queued::Completion);
  EXPECT_EQ(outbox.takeDropped(turnedAway), 0u);
  outbox.forget(turnedAway);
  // Far past a bound the second run started: the first run's line is still tried.
  const auto start = clock.now();
  while (clock.now() - start < 15min) {
    if (clock.hasWaiter()) clock.advance(1min);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(outbox.pastBound(running));
  EXPECT_TRUE(outbox.pastBound(turnedAway));
  const std::size_t tries = server.tries().size();
  clock.advance(1min);
  ASSERT_TRUE(server.waitForTries(tries + 1)) << "a is still tried";
  EXPECT_EQ(outbox.takeDropped(running), 1u);
  server.setAnswer(kUp);
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (server.taken().size() < 2) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    if (clock.hasWaiter()) clock.advance(1min);
    std::this_thread::sleep_for(1ms);
  }
  outbox.flush(running);
  ASSERT_TRUE(outbox.waitUntilEmpty(clock.now() + 1h));
  auto taken = server.taken();
  EXPECT_EQ(taken, (std::vector<std::string>{"a", "j-refused"}));
}

TEST(Outbox, AStopEndsRetriesAndDropsWhatIsLeftAfterItsDeadline) {
  FakeServer server(kDown);
  Outbox outbox(systemClock(), server.sender(), quickRetries());
  outbox.push("j", "a", Queued::Line);
  ASSERT_TRUE(server.waitForTries(2)) << "a is retried while nothing stops it";
  outbox.push("j", "b", Queued::Line);
  outbox.stop(systemClock().now() + 1h);
  outbox.flush("j");
  EXPECT_FALSE(outbox.sendNow(
      "j", [&] { return server.send("completed"); }, true));
  auto tries = server.tries();
  EXPECT_EQ(std::count(tries.begin(), tries.end(), "b"), 1) << "one try after the stop";
  EXPECT_EQ(std::count(tries.begin(), tries.end(), "completed"), 1);

  outbox.stop(systemClock().now());  // the stop's deadline has come
  outbox.push("j", "c", Queued::Line);
  outbox.flush("j");
  tries = server.tries();
  EXPECT_EQ(std::count(tries.begin(), tries.end(), "c"), 0);
}

TEST(Outbox, WithoutASenderTaskReportsGoOutOnTheCallersTask) {
  FakeServer server(kUp);
  Outbox outbox(systemClock(), server.sender(), quickRetries(),
                [](std::function<void()>) -> Result<std::thread> { return fail("no threads"); });
  outbox.push("j", "a", Queued::Line);
  EXPECT_EQ(server.taken(), std::vector<std::string>{"a"}) << "sent before push returned";
  outbox.flush("j");
}

}  // namespace
}  // namespace ostrel
