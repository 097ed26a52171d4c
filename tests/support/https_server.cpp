#include "tests/support/https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "tests/support/test_ca.h"

namespace ostrel::test {
namespace {

constexpr std::size_t kMaxHeaderBytes = 1 << 20;

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

bool bodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

}  // namespace

struct HttpsServer::SslContext {
  SSL_CTX* ctx = nullptr;
  ~SslContext() {
    if (ctx) SSL_CTX_free(ctx);
  }
};

struct HttpsServer::Connection {
  int fd = -1;
  SSL* ssl = nullptr;
  std::uint64_t id = 0;
  std::thread thread;
  std::atomic<bool> done{false};
  std::string in;  // bytes read but not yet used

  // Reads more bytes into `in`; false at the end of the connection.
  bool fill() {
    char buf[65536];
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  // Takes everything up to and including `delim` (which is not returned).
  bool readUntil(std::string_view delim, std::size_t limit, std::string& out) {
    std::size_t from = 0;
    for (;;) {
      std::size_t at = in.find(delim, from);
      if (at != std::string::npos) {
        out.assign(in, 0, at);
        in.erase(0, at + delim.size());
        return true;
      }
      if (in.size() > limit) return false;
      from = in.size() >= delim.size() ? in.size() - delim.size() + 1 : 0;
      if (!fill()) return false;
    }
  }
  bool readExact(std::size_t n, std::string& out) {
    while (in.size() < n) {
      if (!fill()) return false;
    }
    out.append(in, 0, n);
    in.erase(0, n);
    return true;
  }
  bool write(std::string_view data) {
    while (!data.empty()) {
      int n = SSL_write(ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30)));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Ends the connection at once, without a TLS close_notify: the peer sees the stream end.
  void abort() { ::shutdown(fd, SHUT_RDWR); }
};

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return "";
}

std::size_t RecordedRequest::headerCount(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& [k, v] : headers) n += equalFold(k, name) ? 1 : 0;
  return n;
}

Reply Reply::text(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply Reply::gzip(int status, std::string_view plain) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    std::abort();
  }
  std::string out(deflateBound(&z, plain.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  Reply r;
  r.status = status;
  r.body = std::move(out);
  r.headers.emplace_back("Content-Encoding", "gzip");
  return r;
}

Reply Reply::redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

bool HttpsServer::available() { return true; }

HttpsServer::HttpsServer() : HttpsServer(testPki().serverCertFile, testPki().serverKeyFile) {}

HttpsServer::HttpsServer(const std::string& certFile, const std::string& keyFile)
    : ctx_(std::make_unique<SslContext>()) {
  // A client that goes away mid-answer must not end the test program.
  std::signal(SIGPIPE, SIG_IGN);
  ctx_->ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx_->ctx || SSL_CTX_set_min_proto_version(ctx_->ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate_chain_file(ctx_->ctx, certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_->ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx_->ctx) != 1) {
    ERR_print_errors_fp(stderr);
    std::fprintf(stderr, "test server: cannot use %s / %s\n", certFile.c_str(), keyFile.c_str());
    std::abort();
  }
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("test server: listen");
    std::abort();
  }
  port_ = ntohs(addr.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

HttpsServer::~HttpsServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptThread_.join();
  ::close(listenFd_);
  std::list<std::unique_ptr<Connection>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(connections_);
  }
  for (auto& c : all) c->abort();
  for (auto& c : all) {
    c->thread.join();
    SSL_free(c->ssl);
    ::close(c->fd);
  }
}

void HttpsServer::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mu_);
  for (auto& r : routes_) {
    if (r.method == method && r.path == path) {
      r.handler = std::move(handler);
      return;
    }
  }
  routes_.push_back(Route{std::move(method), std::move(path), std::move(handler)});
}

std::string HttpsServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<RecordedRequest> HttpsServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool HttpsServer::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

bool HttpsServer::pause(std::chrono::milliseconds d) {
  if (d.count() <= 0) return !stopping_;
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, d, [&] { return stopping_.load(); });
  return !stopping_;
}

void HttpsServer::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mu_);
    // Reap connections that have ended.
    for (auto it = connections_.begin(); it != connections_.end();) {
      if ((*it)->done) {
        (*it)->thread.join();
        SSL_free((*it)->ssl);
        ::close((*it)->fd);
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
    if (stopping_) {
      ::close(fd);
      return;
    }
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->id = ++accepted_;
    c->ssl = SSL_new(ctx_->ctx);
    SSL_set_fd(c->ssl, fd);
    Connection* raw = c.get();
    connections_.push_back(std::move(c));
    raw->thread = std::thread([this, raw] {
      serve(*raw);
      raw->done = true;
    });
  }
}

Reply HttpsServer::dispatch(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    // An exact path wins over "*"; among equals the later registration.
    int best = 0;
    for (const auto& r : routes_) {
      if (r.method != "*" && r.method != request.method) continue;
      int rank = r.path == request.path ? 2 : r.path == "*" ? 1 : 0;
      if (rank > 0 && rank >= best) {
        best = rank;
        handler = r.handler;
      }
    }
  }
  if (!handler) return Reply::text(404, "not found");
  return handler(request);
}

void HttpsServer::serve(Connection& c) {
  if (SSL_accept(c.ssl) != 1) {
    c.abort();
    return;
  }
  for (;;) {
    std::string head;
    if (!c.readUntil("\r\n\r\n", kMaxHeaderBytes, head)) break;
    RecordedRequest req;
    req.connection = c.id;
    std::string_view rest = head;
    std::size_t eol = rest.find("\r\n");
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
    std::size_t sp1 = line.find(' ');
    std::size_t sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) break;
    req.method = std::string(line.substr(0, sp1));
    req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
    while (!rest.empty()) {
      eol = rest.find("\r\n");
      line = rest.substr(0, eol);
      rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      req.headers.emplace_back(std::string(line.substr(0, colon)),
                               std::string(trimOws(line.substr(colon + 1))));
    }
    if (equalFold(req.header("Expect"), "100-continue") && !c.write("HTTP/1.1 100 Continue\r\n\r\n")) {
      break;
    }
    bool ok = true;
    if (equalFold(req.header("Transfer-Encoding"), "chunked")) {
      for (;;) {
        std::string sizeLine;
        if (!c.readUntil("\r\n", 4096, sizeLine)) {
          ok = false;
          break;
        }
        std::size_t n = std::strtoull(sizeLine.c_str(), nullptr, 16);
        if (n == 0) {
          std::string trailer;
          do {
            ok = c.readUntil("\r\n", 65536, trailer);
          } while (ok && !trailer.empty());
          break;
        }
        std::string crlf;
        if (!c.readExact(n, req.body) || !c.readExact(2, crlf)) {
          ok = false;
          break;
        }
      }
    } else if (std::string cl = req.header("Content-Length"); !cl.empty()) {
      ok = c.readExact(std::strtoull(cl.c_str(), nullptr, 10), req.body);
    }
    if (!ok) break;
    req.arrived = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    cv_.notify_all();

    Reply reply = dispatch(req);
    if (!pause(reply.delay)) break;
    if (reply.fault == Reply::Fault::Drop) break;

    bool hasBody = bodyAllowed(reply.status) && req.method != "HEAD";
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                      reasonPhrase(reply.status) + "\r\n";
    if (bodyAllowed(reply.status)) {
      out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    }
    for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    bool closeAfter = reply.close || equalFold(req.header("Connection"), "close");
    if (reply.close) out += "Connection: close\r\n";
    out += "\r\n";

    if (reply.headByteDelay.count() > 0) {
      for (std::size_t i = 0; ok && i < out.size(); ++i) {
        ok = (i == 0 || pause(reply.headByteDelay)) && c.write(std::string_view(out).substr(i, 1));
      }
      if (!ok) break;
      out.clear();
    }
    std::string_view body = hasBody ? std::string_view(reply.body) : std::string_view();
    if (reply.fault == Reply::Fault::Truncate) {
      body = body.substr(0, std::min(reply.sendBytes, body.size()));
      closeAfter = true;
    }
    if (reply.pieceSize == 0) {
      out.append(body);
      if (!c.write(out)) break;
    } else {
      if (!c.write(out)) break;
      bool first = true;
      while (ok && !body.empty()) {
        if (!first && !pause(reply.pieceDelay)) ok = false;
        first = false;
        std::size_t n = std::min(reply.pieceSize, body.size());
        ok = ok && c.write(body.substr(0, n));
        body.remove_prefix(n);
      }
      if (!ok) break;
    }
    if (closeAfter) {
      if (reply.fault == Reply::Fault::None) SSL_shutdown(c.ssl);
      break;
    }
  }
  c.abort();
}

}  // namespace ostrel::test
