/*
 * Tests artifact upload against a recording server that answers the artifact path. The document
 * built from bytes is checked against fixed text and against the canonical writer's output for an
 * equal DOM. Each upload's success or error must follow the HTTP status. A file upload must send
 * exactly the document of the file's bytes, and a missing file must send nothing.
 */
#include "protocol/artifact.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/json.h"
#include "platform/fs.h"
#include "protocol/protocol_test_fixture.h"
#include "tests/support/temp_dir.h"

namespace ostrel {
namespace {

using test::RecordedRequest;
using test::Reply;

TEST(ArtifactDocument, HasFiveEscapedMembersInOrder) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string document;
  };
  const Case cases[] = {
      {"out/a&<b>.txt", std::string("hi\0\xff", 4),
       R"({"content_base64":"aGkA/w==","content_type":"text/plain","job_id":"j\"1","name":"out/a\u0026\u003cb\u003e.txt","session_id":"s"})"},
      {"empty.bin", "",
       R"({"content_base64":"","content_type":"text/plain","job_id":"j\"1","name":"empty.bin","session_id":"s"})"},
      {"bad\xff.txt", "abc",
       R"({"content_base64":"YWJj","content_type":"text/plain","job_id":"j\"1","name":"bad\ufffd.txt","session_id":"s"})"},
  };
  for (const auto& c : cases) {
    std::string document = artifactDocument("s", "j\"1", c.name, "text/plain", c.bytes);
    EXPECT_EQ(document, c.document) << c.name;
    Json dom = {{"session_id", "s"},
                {"job_id", "j\"1"},
                {"name", c.name},
                {"content_type", "text/plain"},
                {"content_base64", encodeBase64(c.bytes)}};
    // Both comparisons must hold, so the directly written text is byte-identical to what
    // writeCanonical makes of the same five members, keys sorted.
    EXPECT_EQ(document, writeCanonical(dom)) << c.name;
  }
}

class ArtifactTest : public test::ProtocolTest {
 protected:
  // Each case registers its answer just before its upload, so every iteration of a loop sees its
  // own status and body.
  void answerArtifacts(int status, std::string body) {
    server->on("POST", "/api/v1/agent/artifact",
               [=](const RecordedRequest&) { return Reply::text(status, body); });
  }
};

TEST_F(ArtifactTest, StatusDecidesAndErrorsCarryTheBody) {
  // The body is 2 MiB + 17 bytes with a marker at index 1048575, the last byte of the first MiB,
  // so the expected error ends exactly on it and a cut one byte off would differ.
  std::string big(2 * 1048576 + 17, 'b');
  big[1048575] = 'L';
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // 200, 201 and 204 succeed whatever the body; 413 and 500 fail with "artifact HTTP <status>: "
  // followed by the body, cut to 1 MiB.
  const Case cases[] = {
      {200, "stored", ""},
      {201, "", ""},
      {204, "", ""},
      {413, "too large", "artifact HTTP 413: too large"},
      {500, big, "artifact HTTP 500: " + big.substr(0, 1048576)},
  };
  for (const auto& c : cases) {
    answerArtifacts(c.status, c.body);
    auto uploaded = uploadArtifact(*session, "job-1", "report.txt", "text/plain", "data");
    if (c.error.empty()) {
      EXPECT_TRUE(uploaded) << c.status << ": " << uploaded.error().text;
    } else {
      ASSERT_FALSE(uploaded) << c.status;
      EXPECT_EQ(uploaded.error().text, c.error) << c.status;
    }
  }
  // The first recorded request comes from the 200 case and shows the bearer header, the JSON
  // content type, a Content-Length equal to the body size, and the session id the document was
  // built with.
  auto r = server->requests().front();
  EXPECT_EQ(r.path, "/api/v1/agent/artifact");
  EXPECT_EQ(r.header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.body, artifactDocument("sess-1", "job-1", "report.txt", "text/plain", "data"));
}

TEST_F(ArtifactTest, FileUploadEqualsTheDocumentOfItsBytes) {
  answerArtifacts(201, "");
  TempDir dir;
  // Sizes around the read block (3 * 64 KiB) and the base64 group of 3.
  for (std::size_t size : {0u, 1u, 196607u, 196608u, 196609u, 2 * 196608u + 7u}) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
      bytes[i] = static_cast<char>((i * 7919 + i / 251) & 0xff);
    std::string path = dir.file("art-" + std::to_string(size) + ".bin");
    ASSERT_TRUE(platform::writeFile(path, bytes));
    auto uploaded =
        uploadArtifactFile(*session, "job-2", "out/x.bin", "application/octet-stream", path);
    ASSERT_TRUE(uploaded) << size << ": " << uploaded.error().text;
    auto requests = server->requests();
    EXPECT_EQ(requests.back().body,
              artifactDocument("sess-1", "job-2", "out/x.bin", "application/octet-stream", bytes))
        << size;
  }
  // A file that does not exist fails before posting: the count of recorded requests must not grow.
  std::size_t before = server->requests().size();
  auto missing = uploadArtifactFile(*session, "job-2", "gone", "text/plain", dir.file("gone.txt"));
  EXPECT_FALSE(missing);
  EXPECT_EQ(server->requests().size(), before);
}

}  // namespace
}  // namespace ostrel
