// Network interfaces on POSIX through getifaddrs: one record per address, grouped here by
// interface name in the order the names first appear.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "platform/net.h"

namespace ostrel::platform {

std::vector<NetInterface> interfaces() {
  std::vector<NetInterface> out;
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    NetInterface* item = nullptr;
    for (NetInterface& known : out) {
      if (known.name == entry->ifa_name) item = &known;
    }
    if (item == nullptr) {
      item = &out.emplace_back();
      item->name = entry->ifa_name;
    }
    // Operationally up: administratively up and with a working link.
    item->up = (entry->ifa_flags & IFF_UP) != 0 && (entry->ifa_flags & IFF_RUNNING) != 0;
    item->loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    if (entry->ifa_addr == nullptr) continue;
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const struct sockaddr_in*>(entry->ifa_addr);
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
      item->addresses.emplace_back(bytes, bytes + 4);
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(entry->ifa_addr);
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
      item->addresses.emplace_back(bytes, bytes + 16);
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace ostrel::platform
