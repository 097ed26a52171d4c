#include "platform/media_types.h"

#include <gtest/gtest.h>

#include "platform/platform_test_util.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace ostrel::platform {
namespace {

TEST(SystemMediaType, OnlyOneDottedElementIsLookedUp) {
  for (const char* extension : {"", ".", "pdf", ".x\\..\\.pdf", ".x/y"}) {
    EXPECT_EQ(systemMediaType(extension), std::nullopt) << extension;
  }
  EXPECT_EQ(systemMediaType(".ostrel-never-registered"), std::nullopt);
}

TEST(SystemMediaType, ReadsTheRegisteredContentType) {
#ifdef _WIN32
  const wchar_t* key = L".ostreltest";
  const wchar_t value[] = L"application/x-ostrel-test";
  LSTATUS rc =
      ::RegSetKeyValueW(HKEY_CLASSES_ROOT, key, L"Content Type", REG_SZ, value, sizeof value);
  if (rc == ERROR_ACCESS_DENIED) GTEST_SKIP() << "registering a type needs administrative rights";
  ASSERT_EQ(rc, ERROR_SUCCESS);
  auto type = systemMediaType(".ostreltest");
  ::RegDeleteTreeW(HKEY_CLASSES_ROOT, key);
  EXPECT_EQ(type, "application/x-ostrel-test");
#else
  EXPECT_EQ(systemMediaType(".pdf"), std::nullopt);  // POSIX registers none
#endif
}

}  // namespace
}  // namespace ostrel::platform
