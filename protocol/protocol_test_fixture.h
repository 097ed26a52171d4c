// A fixture for the protocol client's tests: a fresh loopback HTTPS server per test, one shared
// HTTP client that trusts the test CA, and a session that points at the server.
// The server runs on Linux only; elsewhere these tests skip.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "platform/http.h"
#include "protocol/session.h"
#include "tests/support/https_server.h"
#include "tests/support/test_ca.h"

namespace ostrel::test {

class ProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HttpsServer::available()) GTEST_SKIP() << "the loopback HTTPS server runs on Linux only";
    server = std::make_unique<HttpsServer>();
    session.reset(new Session{client(), server->url(), {}});
    session->enrollment.SessionID = "sess-1";
    session->enrollment.SessionToken = "tok-1";
    session->enrollment.PollURL = server->url("/api/v1/agent/poll");
    session->enrollment.EventURL = server->url("/api/v1/agent/events");
    session->enrollment.ArtifactURL = server->url("/api/v1/agent/artifact");
  }

  static platform::HttpClient& client() {
    static platform::HttpClient* shared = (trustTestCa(), new platform::HttpClient());
    return *shared;
  }

  // The one request the test expects, after it arrived.
  RecordedRequest onlyRequest() const {
    auto all = server->requests();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? RecordedRequest{} : all.front();
  }

  std::unique_ptr<HttpsServer> server;
  std::unique_ptr<Session> session;
};

}  // namespace ostrel::test
