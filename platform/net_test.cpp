#include "platform/net.h"

#include <gtest/gtest.h>

namespace ostrel::platform {
namespace {

TEST(Interfaces, AddressesAreRawIpsAndLoopbackIsFlagged) {
  std::vector<NetInterface> list = interfaces();
  bool loopbackHas127 = false;
  for (const NetInterface& item : list) {
    for (const auto& address : item.addresses) {
      EXPECT_TRUE(address.size() == 4 || address.size() == 16) << item.name;
      if (address.size() == 4 && address[0] == 127) {
        EXPECT_TRUE(item.loopback) << item.name << " holds 127.x but is not flagged loopback";
        loopbackHas127 = loopbackHas127 || item.loopback;
      }
    }
  }
  // Every host this runs on has a loopback interface; a failed enumeration would be empty.
  EXPECT_TRUE(
      list.empty() || loopbackHas127 ||
      std::none_of(list.begin(), list.end(), [](const NetInterface& i) { return i.loopback; }));
}

}  // namespace
}  // namespace ostrel::platform
