#include "protocol/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel {
namespace {

std::vector<std::string> filePaths(const Job& job) {
  std::vector<std::string> out;
  for (const FileView f : job.Files) out.emplace_back(f.Path);
  return out;
}

TEST(DecodePollResponse, RepeatedMembersFollowInputOrder) {
  struct Case {
    const char* name;
    const char* body;
    bool hasJob;
    std::string id;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"later files list replaces the earlier one",
       R"({"type":"execute_job","job":{"id":"1","files":[{"path":"a"},{"path":"b"}],)"
       R"("FILES":[{"path":"c"}]}})",
       true,
       "1",
       {"c"}},
      {"null files after a list leaves none",
       R"({"type":"execute_job","job":{"id":"1","files":[{"path":"a"}],"files":null}})",
       true,
       "1",
       {}},
      {"second job object merges into the first",
       R"({"type":"execute_job","job":{"id":"1","files":[{"path":"a"}]},"job":{"title":"t"}})",
       true,
       "1",
       {"a"}},
      {"null job drops an earlier one",
       R"({"type":"execute_job","job":{"id":"1"},"job":null})",
       false,
       "",
       {}},
      {"job after a null starts afresh",
       R"({"type":"execute_job","job":{"id":"1","files":[{"path":"a"}]},"job":null,)"
       R"("Job":{"title":"t"}})",
       true,
       "",
       {}},
      {"null list element is an empty file",
       R"({"type":"x","job":{"files":[null,{"path":"b"}]}})",
       true,
       "",
       {"", "b"}},
      {"empty and null elements are empty files, in order",
       R"({"type":"x","job":{"files":[{},null,{"path":"c"},{}]}})",
       true,
       "",
       {"", "", "c", ""}},
      {"files of a merged job object are kept",
       R"({"type":"x","job":{"files":[{"path":"a"},{"path":"b"}]},"job":{"id":"2"}})",
       true,
       "2",
       {"a", "b"}},
  };
  for (const auto& c : cases) {
    auto decoded = decodePollResponse(c.body);
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().text;
    ASSERT_EQ(decoded->job.has_value(), c.hasJob) << c.name;
    if (!c.hasJob) continue;
    EXPECT_EQ(decoded->job->ID, c.id) << c.name;
    EXPECT_EQ(filePaths(*decoded->job), c.paths) << c.name;
  }
}

}  // namespace
}  // namespace ostrel
