#include "tests/support/proxy_recorder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/base64.h"

namespace ostrel::test {
namespace {

constexpr std::size_t kMaxHead = 64 * 1024;
constexpr int kReadTimeoutMs = 5000;

// Reads up to the blank line that ends a head; "" when the peer sent none in time.
std::string readHead(int fd) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxHead) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kReadTimeoutMs) <= 0) return "";
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return "";
    head.append(buffer, static_cast<std::size_t>(n));
  }
  return head.substr(0, head.find("\r\n\r\n") + 4);
}

// The value of the head's Proxy-Authorization header; "" when it has none.
std::string proxyAuthorization(const std::string& head) {
  std::string lower = head;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const std::string name = "\r\nproxy-authorization:";
  std::size_t at = lower.find(name);
  if (at == std::string::npos) return "";
  std::size_t begin = head.find_first_not_of(' ', at + name.size());
  return head.substr(begin, head.find("\r\n", begin) - begin);
}

// The NTLM message of a "NTLM <base64>" header value, or "" for another value.
std::string ntlmMessage(const std::string& authorization) {
  if (!authorization.starts_with("NTLM ")) return "";
  auto message = decodeBase64(authorization.substr(5));
  if (!message || message->size() < 12 ||
      message->compare(0, 8, std::string("NTLMSSP\0", 8)) != 0) {
    return "";
  }
  return *message;
}

std::uint32_t littleEndian(const std::string& bytes, std::size_t at, int size) {
  std::uint32_t v = 0;
  for (int i = size - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// A challenge message (type 2): no target name, flags NTLM | Unicode | always sign, a fixed
// challenge, no target information.
std::string ntlmChallenge() {
  std::string m("NTLMSSP\0", 8);
  auto u16 = [&](std::uint16_t v) {
    m.push_back(static_cast<char>(v & 0xff));
    m.push_back(static_cast<char>(v >> 8));
  };
  auto u32 = [&](std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v & 0xffff));
    u16(static_cast<std::uint16_t>(v >> 16));
  };
  u32(2);
  u16(0), u16(0), u32(48);  // target name: empty
  u32(0x00008201);
  m.append("\x01\x23\x45\x67\x89\xab\xcd\xef", 8);
  m.append(8, '\0');
  u16(0), u16(0), u32(48);  // target information: empty
  return m;
}

bool hasProxyAuthorization(const std::string& head) {
  std::string lower = head;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find("\r\nproxy-authorization:") != std::string::npos;
}

}  // namespace

bool ProxyRecorder::available() { return true; }

ProxyRecorder::ProxyRecorder(Kind kind) : kind_(kind) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("proxy recorder");
    std::abort();
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

ProxyRecorder::~ProxyRecorder() {
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);  // ends the accept loop's wait
  thread_.join();
  {
    std::unique_lock lock(mu_);
    tunnelsDone_.wait(lock, [&] { return activeTunnels_ == 0; });
  }
  ::close(listenFd_);
}

void ProxyRecorder::setPac(std::string text) {
  std::lock_guard lock(mu_);
  pac_ = std::move(text);
}

std::vector<std::string> ProxyRecorder::heads() const {
  std::lock_guard lock(mu_);
  return heads_;
}

void ProxyRecorder::serve() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0 || stopping_) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    answer(fd);
  }
}

void ProxyRecorder::answer(int fd) {
  std::string head = readHead(fd);
  if (head.empty()) {
    ::close(fd);
    return;
  }
  {
    std::lock_guard lock(mu_);
    heads_.push_back(head);
  }
  auto send = [fd](const std::string& text) {
    [[maybe_unused]] auto n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  };
  if (kind_ == Kind::Ntlm) {
    answerNtlm(fd, std::move(head));
    return;
  }
  if (kind_ != Kind::Tunnel) {
    send(kind_ == Kind::LogOn && hasProxyAuthorization(head)
             ? "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
             : "HTTP/1.1 407 Proxy Authentication Required\r\n"
               "Proxy-Authenticate: Basic realm=\"test\"\r\nContent-Length: 0\r\n"
               "Connection: close\r\n\r\n");
    ::close(fd);
    return;
  }
  if (head.starts_with("CONNECT ")) {
    std::string target = head.substr(8, head.find(' ', 8) - 8);
    int port = std::atoi(target.substr(target.rfind(':') + 1).c_str());
    {
      std::lock_guard lock(mu_);
      ++activeTunnels_;
    }
    std::thread([this, fd, port] {
      tunnel(fd, port);
      // Notified under the lock: once the destructor sees none running, no task touches this.
      std::lock_guard lock(mu_);
      --activeTunnels_;
      tunnelsDone_.notify_all();
    }).detach();
    return;
  }
  if (head.starts_with("GET /proxy.pac ")) {
    std::string pac;
    {
      std::lock_guard lock(mu_);
      pac = pac_;
    }
    send(
        "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"
        "Content-Length: " +
        std::to_string(pac.size()) + "\r\nConnection: close\r\n\r\n" + pac);
  } else {
    send("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
  ::close(fd);
}

void ProxyRecorder::answerNtlm(int fd, std::string head) {
  auto send = [fd](const std::string& text) {
    [[maybe_unused]] auto n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  };
  // At most three heads: the request, the negotiate message, the authenticate message.
  for (int round = 0; round < 3 && !head.empty(); ++round) {
    std::string authorization = proxyAuthorization(head);
    std::string message = ntlmMessage(authorization);
    if (authorization.empty()) {
      send(
          "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\n"
          "Proxy-Authenticate: Basic realm=\"test\"\r\nContent-Length: 0\r\n\r\n");
    } else if (!message.empty() && littleEndian(message, 8, 4) == 1) {
      send("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM " +
           encodeBase64(ntlmChallenge()) + "\r\nContent-Length: 0\r\n\r\n");
    } else {
      break;
    }
    head = readHead(fd);
    if (!head.empty()) {
      std::lock_guard lock(mu_);
      heads_.push_back(head);
    }
  }
  if (!head.empty()) {
    send("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
  ::close(fd);
}

std::string ProxyRecorder::ntlmUser(const std::string& head) {
  std::string message = ntlmMessage(proxyAuthorization(head));
  if (message.size() < 44 || littleEndian(message, 8, 4) != 3) return "";
  std::size_t length = littleEndian(message, 36, 2), at = littleEndian(message, 40, 4);
  if (at + length > message.size()) return "";
  // UTF-16LE when Unicode was agreed, as the challenge asks; the test names are ASCII.
  std::string user;
  for (std::size_t i = at; i + 1 < at + length; i += 2) user.push_back(message[i]);
  return user;
}

// Relays bytes both ways between the client and 127.0.0.1:port until either side closes, the
// tunnel is idle for 30 seconds, or the recorder stops.
void ProxyRecorder::tunnel(int client, int port) {
  int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  auto send = [](int fd, const char* data, std::size_t size) {
    while (size > 0) {
      ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  };
  if (server < 0 || port <= 0 ||
      ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const char* refused = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    send(client, refused, std::strlen(refused));
  } else {
    const char* established = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (send(client, established, std::strlen(established))) {
      int idleMs = 0;
      char buffer[16384];
      while (!stopping_ && idleMs < 30000) {
        pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        int ready = ::poll(p, 2, 200);
        if (ready < 0) break;
        if (ready == 0) {
          idleMs += 200;
          continue;
        }
        idleMs = 0;
        bool open = true;
        for (int i = 0; i < 2 && open; ++i) {
          if (p[i].revents == 0) continue;
          ssize_t n = ::read(p[i].fd, buffer, sizeof buffer);
          open = n > 0 && send(p[1 - i].fd, buffer, static_cast<std::size_t>(n));
        }
        if (!open) break;
      }
    }
  }
  if (server >= 0) ::close(server);
  ::close(client);
}

}  // namespace ostrel::test
