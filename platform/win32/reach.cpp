#include "platform/reach.h"

#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>

#include "platform/reach_backend.h"
#include "platform/win32/windows_support.h"

namespace ostrel::platform {
namespace {

bool startWinsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

}  // namespace

namespace reach_backend {

Result<std::vector<std::string>> lookUp(const std::string& host) {
  if (!startWinsock()) return fail(windowsError("WSAStartup", WSAGetLastError()));
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* list = nullptr;
  if (int rc = GetAddrInfoW(widen(host).c_str(), nullptr, &hints, &list); rc != 0) {
    return fail(windowsError("resolve " + host, static_cast<DWORD>(rc)));
  }
  std::vector<std::string> out;
  for (ADDRINFOW* a = list; a != nullptr; a = a->ai_next) {
    wchar_t text[64] = {};
    DWORD size = 64;
    if (WSAAddressToStringW(a->ai_addr, static_cast<DWORD>(a->ai_addrlen), nullptr, text, &size) ==
        0) {
      std::string address = narrow(text);
      if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
    }
  }
  FreeAddrInfoW(list);
  return out;
}

}  // namespace reach_backend

Result<void> connectTcp(const std::string& address, int port, Deadline deadline) {
  if (!startWinsock()) return fail(windowsError("WSAStartup", WSAGetLastError()));
  ADDRINFOW hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* list = nullptr;
  if (GetAddrInfoW(widen(address).c_str(), std::to_wstring(port).c_str(), &hints, &list) != 0 ||
      list == nullptr) {
    return fail("not an address: " + address);
  }
  SOCKET s = socket(list->ai_family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    FreeAddrInfoW(list);
    return fail(windowsError("socket", WSAGetLastError()));
  }
  u_long nonBlocking = 1;
  ioctlsocket(s, FIONBIO, &nonBlocking);
  int rc = connect(s, list->ai_addr, static_cast<int>(list->ai_addrlen));
  FreeAddrInfoW(list);
  Result<void> out = {};
  if (rc != 0 && WSAGetLastError() != WSAEWOULDBLOCK) {
    out = fail(windowsError("connect", WSAGetLastError()));
  } else if (rc != 0) {
    out = fail("timed out");
    for (;;) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      fd_set writable, failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(s, &writable);
      FD_SET(s, &failed);
      long ms = static_cast<long>(std::min<long long>(left.count(), 1000));
      timeval wait{ms / 1000, (ms % 1000) * 1000};
      int ready = select(0, nullptr, &writable, &failed, &wait);
      if (ready == SOCKET_ERROR) {
        out = fail(windowsError("select", WSAGetLastError()));
        break;
      }
      if (ready == 0) continue;
      if (FD_ISSET(s, &failed)) {
        int error = 0;
        int size = sizeof error;
        getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size);
        out = fail(windowsError("connect", static_cast<DWORD>(error)));
      } else {
        out = {};
      }
      break;
    }
  }
  closesocket(s);
  return out;
}

}  // namespace ostrel::platform
