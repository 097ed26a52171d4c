#include "tests/support/proxy_recorder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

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

bool hasProxyAuthorization(const std::string& head) {
  std::string lower = head;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find("\r\nproxy-authorization:") != std::string::npos;
}

}  // namespace

bool ProxyRecorder::available() { return true; }

ProxyRecorder::ProxyRecorder() {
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
  ::close(listenFd_);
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
    std::string head = readHead(fd);
    if (!head.empty()) {
      std::string answer =
          hasProxyAuthorization(head)
              ? "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
              : "HTTP/1.1 407 Proxy Authentication Required\r\n"
                "Proxy-Authenticate: Basic realm=\"test\"\r\nContent-Length: 0\r\n"
                "Connection: close\r\n\r\n";
      {
        std::lock_guard lock(mu_);
        heads_.push_back(head);
      }
      [[maybe_unused]] auto n = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
    ::close(fd);
  }
}

}  // namespace ostrel::test
