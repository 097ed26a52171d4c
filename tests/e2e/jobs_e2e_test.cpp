// Jobs run by the built agent, as the server sees them: the inventory job's events and artifact,
// refusals, a script job with attached files, output and artifacts, and two jobs in a row.
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>

#include "base/base64.h"
#include "devserver/payload.h"
#include "tests/e2e/canonical_json.h"
#include "tests/e2e/e2e_fixture.h"

namespace ostrel::e2e {
namespace {

using OJson = nlohmann::ordered_json;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// "events:<type>" or "artifact:<name>" for every exchange of `jobId`, in arrival order.
std::vector<std::string> jobTraffic(const std::vector<Exchange>& exchanges,
                                    const std::string& jobId) {
  std::vector<std::string> out;
  for (const auto& e : exchanges) {
    if (e.route != Route::Events && e.route != Route::Artifact) continue;
    Json body = Json::parse(e.request.body, nullptr, false);
    if (!body.is_object() || body.value("job_id", "") != jobId) continue;
    out.push_back(e.route == Route::Events ? "events:" + body.value("type", "")
                                           : "artifact:" + body.value("name", ""));
  }
  return out;
}

const Exchange* find(const std::vector<Exchange>& exchanges, const std::string& jobId,
                     const std::string& type) {
  for (const auto& e : exchanges) {
    Json body = Json::parse(e.request.body, nullptr, false);
    if (body.is_object() && body.value("job_id", "") == jobId &&
        (body.value("type", "") == type || (type == "artifact" && e.route == Route::Artifact))) {
      return &e;
    }
  }
  return nullptr;
}

TEST_F(AgentE2e, InventoryJobPostsItsDocumentArtifactSummaryAndCompletion) {
  auto agent = startEnrolled();
  std::string id = enqueue({.kind = "builtin_inventory"});
  auto events = finishedJob(id);
  auto exchanges = server->exchanges();
  EXPECT_EQ(
      jobTraffic(exchanges, id),
      (std::vector<std::string>{"events:inventory", "artifact:inventory-collect_inventory.json",
                                "events:output", "events:completed"}));

  const Exchange* inventory = find(exchanges, id, "inventory");
  ASSERT_TRUE(inventory);
  OJson inv = OJson::parse(inventory->request.body);
  EXPECT_EQ(inventory->request.body, canonicalCompact(inv));
  EXPECT_EQ(keysInOrder(inv),
            (std::vector<std::string>{"inventory", "job_id", "session_id", "type"}));
  EXPECT_EQ(inv["inventory"].size(), 27u);

  const Exchange* artifact = find(exchanges, id, "artifact");
  ASSERT_TRUE(artifact);
  OJson doc = OJson::parse(artifact->request.body);
  EXPECT_EQ(artifact->request.body, canonicalCompact(doc));
  EXPECT_EQ(keysInOrder(doc), (std::vector<std::string>{"content_base64", "content_type", "job_id",
                                                        "name", "session_id"}));
  EXPECT_EQ(doc["content_type"], "application/json");
  auto artifacts = server->artifacts();
  ASSERT_EQ(artifacts.size(), 1u);
  EXPECT_EQ(readFile(artifacts[0].path), canonicalIndented(inv["inventory"]));

  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1]["stream"], "stdout");
  EXPECT_EQ(events[1]["chunk"],
            "Read-only profile collect_inventory completed. Inventory keys: 27.\n");
  const Exchange* completed = find(exchanges, id, "completed");
  ASSERT_TRUE(completed);
  OJson done = OJson::parse(completed->request.body);
  EXPECT_EQ(completed->request.body, canonicalCompact(done));
  EXPECT_EQ(keysInOrder(done),
            (std::vector<std::string>{"error", "exit_code", "job_id", "session_id", "type"}));
  EXPECT_EQ(done["exit_code"], 0);
  EXPECT_EQ(done["error"], "");
}

TEST_F(AgentE2e, AdmissionRefusesRiskAndDigestFaultsAndAcceptsWhatTheServerComputes) {
  auto agent = startEnrolled();
  // Named digests, so no case prepends a literal to a temporary string: GCC 12 at -O3 reports
  // a false -Wrestrict overlap inside that concatenation.
  const std::string echoDigest = devserver::sha256Hex("echo x");
  const std::string zeros(64, '0');
  struct Case {
    JobSpec job;
    int exitCode;
    std::string error;
  } cases[] = {
      {{.script = "exit 0", .riskLevel = 3, .payloadSha256 = "00"},
       -3,
       "risk level 3 jobs are not supported"},
      {{.kind = "builtin_inventory", .riskLevel = 7}, -3, "risk level 3 jobs are not supported"},
      {{.script = "echo x", .payloadSha256 = "00"},
       -4,
       "job payload SHA-256 mismatch: expected 00, got " + echoDigest},
      {{.script = "echo x", .payloadSha256 = " " + echoDigest},
       -4,
       "job payload SHA-256 mismatch: expected  " + echoDigest + ", got " + echoDigest},
      {{.kind = "builtin_inventory", .profileId = "a<b&\"c\"\x7f\xc3\xa9"}, 0, ""},
      {{.kind = "builtin_inventory", .profileId = "x", .payloadSha256 = zeros},
       -4,
       "job payload SHA-256 mismatch: expected " + zeros + ", got " +
           devserver::sha256Hex(R"({"profile_id":"x"})")},
      {{.script = "exit 0",
        .payloadSha256 =
            [] {
              std::string d = devserver::sha256Hex("exit 0");
              for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
              return d;
            }()},
       0,
       ""},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) ids.push_back(enqueue(c.job));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto events = finishedJob(ids[i]);
    ASSERT_FALSE(events.empty()) << ids[i];
    EXPECT_EQ(events.back()["exit_code"], cases[i].exitCode) << ids[i];
    EXPECT_EQ(events.back()["error"], cases[i].error) << ids[i];
    if (cases[i].exitCode < 0) {
      EXPECT_EQ(events.size(), 1u) << ids[i];
    }
  }
}

TEST_F(AgentE2e, ScriptJobPlacesFilesStreamsOutputAndUploadsArtifacts) {
  auto agent = startEnrolled();
  std::string sessionId = server->sessions().at(0).id;
  std::string id = enqueue({.script = "echo \"job $OSTREL_JOB_ID session $OSTREL_SESSION_ID\"\n"
                                      "cat input/data.txt\n"
                                      "echo 'to <stderr>' >&2\n"
                                      "mkdir -p artifacts/sub\n"
                                      "printf 'A&<>' > artifacts/sub/r.txt\n"
                                      "exit 3\n",
                            .files = {{"input/data.txt", encodeBase64("attached\n")}}});
  auto events = finishedJob(id);
  std::vector<std::string> stdoutLines, stderrLines;
  for (const auto& e : events) {
    if (e["type"] != "output") continue;
    (e["stream"] == "stdout" ? stdoutLines : stderrLines).push_back(e["chunk"]);
  }
  EXPECT_EQ(stdoutLines,
            (std::vector<std::string>{"job " + id + " session " + sessionId + "\n", "attached\n"}));
  EXPECT_EQ(stderrLines, (std::vector<std::string>{"to <stderr>\n"}));
  EXPECT_EQ(events.back()["exit_code"], 3);
  EXPECT_EQ(events.back()["error"], "exit status 3");
  auto artifacts = server->artifacts();
  ASSERT_EQ(artifacts.size(), 1u);
  EXPECT_EQ(artifacts[0].name, "sub/r.txt");
  EXPECT_EQ(readFile(artifacts[0].path), "A&<>");
  EXPECT_EQ(jobTraffic(server->exchanges(), id).back(), "events:completed");
}

TEST_F(AgentE2e, JobsDeliveredBackToBackRunOneAfterTheOther) {
  auto agent = startEnrolled();
  std::string first = enqueue({.script = "echo first-start\nsleep 2\necho first-end\n"});
  std::string second = enqueue({.script = "echo second\n"});
  finishedJob(first);
  finishedJob(second);
  auto exchanges = server->exchanges();
  auto traffic = [&](const std::string& id) { return jobTraffic(exchanges, id); };
  EXPECT_EQ(traffic(first),
            (std::vector<std::string>{"events:output", "events:output", "events:completed"}));
  EXPECT_EQ(traffic(second), (std::vector<std::string>{"events:output", "events:completed"}));
  // The second job was delivered while the first ran, and started only after its completion.
  const Exchange* firstDone = find(exchanges, first, "completed");
  const Exchange* secondOut = find(exchanges, second, "output");
  ASSERT_TRUE(firstDone && secondOut);
  EXPECT_LT(firstDone->at, secondOut->at);
  int deliveries = 0;
  for (const auto& e : exchanges) {
    if (e.route == Route::Poll && e.status == 200 && e.at < firstDone->at) ++deliveries;
  }
  EXPECT_EQ(deliveries, 2);
}

TEST_F(AgentE2e, AnInventoryEventIsSentAgainUnlessTheServerRefusedIt) {
  struct Case {
    int status;
    std::int32_t exitCode;
    std::string error;
  };
  const Case cases[] = {
      {500, 0, ""},                     // not decided: sent again, and the job goes on
      {400, -1, "event HTTP 400: no"},  // refused: the job fails, without its artifact
  };
  auto agent = startEnrolled();
  for (const auto& c : cases) {
    server->injectFault(Route::Events, {.status = c.status, .body = "no"}, 1,
                        [](const devserver::HttpRequest& r) {
                          return r.body.find(R"("type":"inventory")") != std::string::npos;
                        });
    std::string id = enqueue({.kind = "builtin_inventory", .profileId = "custom"});
    auto events = finishedJob(id);
    ASSERT_FALSE(events.empty()) << c.status;
    EXPECT_EQ(events.back()["exit_code"], c.exitCode) << c.status;
    EXPECT_EQ(events.back()["error"], c.error) << c.status;
    bool refused = c.exitCode != 0;
    EXPECT_EQ(events.front()["type"], refused ? "completed" : "inventory") << c.status;
    int inventoryTries = 0;
    for (const auto& e : exchangesOf(Route::Events)) {
      inventoryTries += e.request.body.find(R"("type":"inventory")") != std::string::npos &&
                        e.request.body.find(id) != std::string::npos;
    }
    EXPECT_EQ(inventoryTries, refused ? 1 : 2) << c.status;
    bool uploaded = false;
    for (const auto& a : server->artifacts()) uploaded |= a.jobId == id;
    EXPECT_EQ(uploaded, !refused) << c.status;
  }
}

TEST_F(AgentE2e, AServerOutageDuringAJobLosesNothing) {
  // The script prints 30 lines over 3 s. From its fifth line the server fails every event for
  // 2.5 s; the artifact upload fails twice and the completion once.
  HttpReply unavailable{.status = 503, .body = "down"};
  HttpReply dropped{.fault = HttpReply::Fault::Drop};
  auto agent = startEnrolled();
  for (const HttpReply& fault : {unavailable, dropped}) {
    const std::string name = fault.fault == HttpReply::Fault::Drop ? "dropped" : "503";
    server->clearFaults();
    auto window = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
    auto mu = std::make_shared<std::mutex>();
    server->injectFault(Route::Events, fault, 1000000, [=](const devserver::HttpRequest& r) {
      std::lock_guard lock(*mu);
      auto now = std::chrono::steady_clock::now();
      if (!*window && r.body.find("line 05") != std::string::npos) *window = now;
      return *window && now < **window + 2500ms;
    });
    server->injectFault(Route::Artifact, fault, 2);
    server->injectFault(Route::Events, fault, 1, [](const devserver::HttpRequest& r) {
      return r.body.find(R"("type":"completed")") != std::string::npos;
    });
    std::string id =
        enqueue({.script = "for i in $(seq -w 1 30); do echo \"line $i\"; sleep 0.1; done\n"
                           "mkdir artifacts\necho done > artifacts/result.txt\n"});
    auto events = finishedJob(id);
    std::vector<std::string> lines;
    for (const auto& e : events) {
      if (e["type"] == "output") lines.push_back(e["chunk"]);
    }
    std::vector<std::string> expected;
    for (int i = 1; i <= 30; ++i) {
      char line[16];
      std::snprintf(line, sizeof line, "line %02d\n", i);
      expected.push_back(line);
    }
    EXPECT_EQ(lines, expected) << name;
    ASSERT_FALSE(events.empty()) << name;
    EXPECT_EQ(events.back()["type"], "completed") << name;
    EXPECT_EQ(events.back()["exit_code"], 0) << name;
    bool uploaded = false;
    for (const auto& a : server->artifacts()) uploaded |= a.jobId == id && a.name == "result.txt";
    EXPECT_TRUE(uploaded) << name;
    int faulted = 0;
    for (const auto& e : server->exchanges()) faulted += e.faulted;
    EXPECT_GE(faulted, 4) << name << ": the outage was not met";
  }
}

}  // namespace
}  // namespace ostrel::e2e
