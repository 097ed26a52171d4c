#include "platform/host.h"

#include <gtest/gtest.h>

#include <algorithm>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "platform/fs.h"
#include "platform/platform_test_util.h"

namespace ostrel::platform {
namespace {

using testing::kWindows;

TEST(Host, HostNameIsNotEmpty) {
  auto name = hostName();
  ASSERT_TRUE(name) << name.error().text;
  EXPECT_FALSE(name->empty());
}

TEST(Host, EnvironmentReadWriteAndList) {
  const char* name = "OSTREL_PLATFORM_TEST_VAR";
  {
    standins::ScopedEnv set(name, "v=1 \xC3\xA9");
    EXPECT_EQ(getEnv(name), "v=1 \xC3\xA9");
    auto all = environment();
    EXPECT_NE(std::find(all.begin(), all.end(), std::string(name) + "=v=1 \xC3\xA9"), all.end());
  }
  EXPECT_EQ(getEnv(name), std::nullopt);
  {
    standins::ScopedEnv empty(name, "");
    EXPECT_EQ(getEnv(name), "");  // set but empty is not unset
  }
  if (kWindows) {
    standins::ScopedEnv set(name, "x");
    EXPECT_EQ(getEnv("ostrel_platform_test_var"), "x");
  }
}

TEST(Host, EnvironmentNamesCompareAsTheSystemDoes) {
  EXPECT_TRUE(environmentNamesEqual("OSTREL_JOB_ID", "OSTREL_JOB_ID"));
  EXPECT_EQ(environmentNamesEqual("Path", "PATH"), kWindows);
  EXPECT_FALSE(environmentNamesEqual("PATH", "PATH2"));
}

TEST(Host, TempDirectoryIsADirectoryWithoutTrailingSeparator) {
  std::string dir = tempDirectory();
  ASSERT_FALSE(dir.empty());
  if (dir.size() > 3) {
    EXPECT_NE(dir.back(), kWindows ? '\\' : '/');
  }
  auto info = statPath(dir);
  ASSERT_TRUE(info) << info.error().text;
  EXPECT_EQ(info->type, FileType::Directory);
  if (!kWindows) {
    standins::ScopedEnv tmp("TMPDIR", "");
    EXPECT_EQ(tempDirectory(), "/tmp");
  }
}

TEST(Host, TokenTellsElevation) {
  std::optional<bool> elevated = tokenIsElevated();
  ASSERT_TRUE(elevated.has_value());
#ifdef _WIN32
  EXPECT_TRUE(*elevated) << "a Wine process's token is elevated";
#else
  EXPECT_EQ(*elevated, ::geteuid() == 0);
#endif
}

}  // namespace
}  // namespace ostrel::platform
