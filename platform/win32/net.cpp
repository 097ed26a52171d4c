// Network interfaces on Windows through GetAdaptersAddresses: up means operationally up, loopback
// the software loopback type; the addresses are the unicast and anycast ones.
// <winsock2.h> comes before the other network headers.
#include <winsock2.h>

#include <iphlpapi.h>
#include <ws2tcpip.h>

#include <vector>

#include "platform/net.h"
#include "platform/win32/windows_support.h"

namespace ostrel::platform {
namespace {

void addAddress(NetInterface& item, const SOCKET_ADDRESS& address) {
  const sockaddr* sa = address.lpSockaddr;
  if (sa == nullptr) return;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
    item.addresses.emplace_back(bytes, bytes + 4);
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
    item.addresses.emplace_back(bytes, bytes + 16);
  }
}

}  // namespace

std::vector<NetInterface> interfaces() {
  std::vector<NetInterface> out;
  // The table can grow between the size query and the call; a few tries are enough.
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    rc = ::GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()),
                                &size);
  }
  if (rc != NO_ERROR) return out;
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
       adapter = adapter->Next) {
    NetInterface& item = out.emplace_back();
    item.name = adapter->FriendlyName ? narrow(adapter->FriendlyName) : std::string();
    item.up = adapter->OperStatus == IfOperStatusUp;
    item.loopback = adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (auto* a = adapter->FirstUnicastAddress; a != nullptr; a = a->Next) {
      addAddress(item, a->Address);
    }
    for (auto* a = adapter->FirstAnycastAddress; a != nullptr; a = a->Next) {
      addAddress(item, a->Address);
    }
  }
  return out;
}

}  // namespace ostrel::platform
