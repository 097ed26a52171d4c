#include "jobs/admission.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace ostrel {
namespace {

Job inventoryJob(std::string profile, std::string digest) {
  Job job;
  job.ID = "j1";
  job.Kind = "builtin_inventory";
  job.ProfileID = std::move(profile);
  job.PayloadSHA256 = std::move(digest);
  return job;
}

Job scriptJob(std::string script, std::string digest, std::string kind = "") {
  Job job;
  job.ID = "j1";
  job.Kind = std::move(kind);
  job.Script = std::move(script);
  job.PayloadSHA256 = std::move(digest);
  return job;
}

TEST(JobPayloadText, InventoryJobsHashTheirProfileAsCompactJson) {
  struct Case {
    std::string profile;
    std::string text;
  };
  const Case cases[] = {
      {"windows_boot_readonly", R"({"profile_id":"windows_boot_readonly"})"},
      {"", R"({"profile_id":""})"},
      {"a<b>&", R"({"profile_id":"a\u003cb\u003e\u0026"})"},
      {"q\"\\\n\b\f\r\t\x01\x1f", R"({"profile_id":"q\"\\\n\b\f\r\t\u0001\u001f"})"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"({"profile_id":"\u2028\u2029"})"},
      {"\xc3\xa9\x7f", "{\"profile_id\":\"\xc3\xa9\x7f\"}"},
      {"a\xff\xc3", R"({"profile_id":"a\ufffd\ufffd"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jobPayloadText(inventoryJob(c.profile, "")), c.text)
        << testing::PrintToString(c.profile);
  }
  EXPECT_EQ(jobPayloadText(inventoryJob("windows_boot_readonly", "")).size(), 38u);
  EXPECT_EQ(jobPayloadText(inventoryJob("", "")).size(), 17u);

  // Only the exact kind selects the profile text; the script of an inventory job never counts.
  Job withScript = inventoryJob("p", "");
  withScript.Script = "echo hi";
  EXPECT_EQ(jobPayloadText(withScript), R"({"profile_id":"p"})");
  EXPECT_EQ(jobPayloadText(scriptJob("echo hi", "", "Builtin_Inventory")), "echo hi");
}

TEST(VerifyJobHash, ComparesTheDigestIgnoringCaseOnly) {
  const std::string boot = "057282b55d6d0a0267a072dd9d1f0c734b7cd5ffa05ac4bb7d177c1a9138b7d6";
  const std::string empty = "7be3534eb4b36a16be482d4b3ab936b8df0e8495c42b2656b591adce6b82b1d8";
  const std::string less = "8169fe1bf428c7923077fbd59f73cbf000a4d14fc24f1a4b5fe7cd5ecde8dd86";
  const std::string script = "6504e18f0b2cd1971d67ed1ee34c3cf1d1feda4a211cfe8ad8e6dbca94dcd014";
  std::string upper = boot;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    std::string name;
    Job job;
    std::string error;  // "" when the job passes
  };
  const Case cases[] = {
      {"boot profile", inventoryJob("windows_boot_readonly", boot), ""},
      {"upper-case digest", inventoryJob("windows_boot_readonly", upper), ""},
      {"empty profile hashes the 17-byte text", inventoryJob("", empty), ""},
      {"less-than escaped", inventoryJob("a<b", less), ""},
      {"script bytes", scriptJob("echo hi\r\n", script), ""},
      {"no digest, no check", scriptJob("anything", ""), ""},
      {"no digest, inventory", inventoryJob("x", ""), ""},
      {"leading blank", inventoryJob("windows_boot_readonly", " " + boot),
       "job payload SHA-256 mismatch: expected  " + boot + ", got " + boot},
      {"trailing blank", inventoryJob("windows_boot_readonly", boot + " "),
       "job payload SHA-256 mismatch: expected " + boot + " , got " + boot},
      {"digest of the default profile is not the empty one's", inventoryJob("", boot),
       "job payload SHA-256 mismatch: expected " + boot + ", got " + empty},
      {"short prefix", scriptJob("echo hi\r\n", script.substr(0, 63)),
       "job payload SHA-256 mismatch: expected " + script.substr(0, 63) + ", got " + script},
      {"script hashed, not profile", scriptJob("echo hi\r\n", boot),
       "job payload SHA-256 mismatch: expected " + boot + ", got " + script},
  };
  for (const Case& c : cases) {
    Result<void> got = verifyJobHash(c.job);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().text, c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace ostrel
