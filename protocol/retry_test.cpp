#include "protocol/retry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "protocol/events.h"
#include "protocol/protocol_test_fixture.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using test::RecordedRequest;
using test::Reply;

TEST(RetryDelay, DoublesToItsLongestAndHonoursRetryAfterWithinBounds) {
  const RetrySchedule schedule;  // 0.5 s doubling to 5 s; Retry-After up to 60 s
  struct Case {
    int failed;
    std::optional<std::chrono::seconds> retryAfter;
    std::chrono::milliseconds delay;
  };
  const Case cases[] = {
      {1, {}, 500ms},  {2, {}, 1000ms},     {3, {}, 2000ms}, {4, {}, 4000ms},
      {5, {}, 5000ms}, {60, {}, 5000ms},  // no overflow however long the outage
      {1, 3s, 3000ms}, {1, 0s, 500ms},    // never sooner than the backoff
      {4, 2s, 4000ms}, {1, 3600s, 60000ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(retryDelay(schedule, c.failed, c.retryAfter), c.delay)
        << c.failed << " failed, Retry-After " << (c.retryAfter ? c.retryAfter->count() : -1);
  }
}

class RetryTest : public test::ProtocolTest {
 protected:
  // Answers the event posts with `replies` in turn, then 204.
  void answerInTurn(std::vector<Reply> replies) {
    server->on("POST", "/api/v1/agent/events", [this, replies](const RecordedRequest&) {
      std::size_t n = answered++;
      return n < replies.size() ? replies[n] : Reply::text(204, "");
    });
  }

  Result<void> send(const Pause& pause) {
    return sendWithRetries(
        RetrySchedule{}, [&] { return postOutput(*session, "job-1", "stdout", "one line\n"); },
        pause);
  }

  std::atomic<std::size_t> answered{0};
  std::vector<std::chrono::milliseconds> pauses;
  Pause recordPause = [this](std::chrono::milliseconds d) {
    pauses.push_back(d);
    return true;
  };
};

TEST_F(RetryTest, SendsTheSameBytesAgainUntilTheServerTakesThem) {
  Reply busy = Reply::text(503, "busy");
  busy.headers.emplace_back("Retry-After", "2");
  answerInTurn({Reply::text(500, "boom"), busy, Reply::text(429, "slow down")});
  ASSERT_TRUE(send(recordPause));
  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& r : requests) EXPECT_EQ(r.body, requests[0].body);
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{500ms, 2000ms, 2000ms}));
}

TEST_F(RetryTest, TheServersWordAndAGiveUpAreFinal) {
  answerInTurn({Reply::text(404, "no such job")});
  auto refused = send(recordPause);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "event HTTP 404: no such job");
  EXPECT_EQ(server->requests().size(), 1u) << "a 4xx is never sent again";
  EXPECT_TRUE(pauses.empty());

  answered = 0;
  answerInTurn({Reply::text(503, "one"), Reply::text(503, "two")});
  auto givenUp = send([](std::chrono::milliseconds) { return false; });
  ASSERT_FALSE(givenUp);
  EXPECT_EQ(givenUp.error().text, "event HTTP 503: one");
  EXPECT_TRUE(givenUp.error().transient());
  EXPECT_EQ(server->requests().size(), 2u);
}

}  // namespace
}  // namespace ostrel
