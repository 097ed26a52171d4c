#include "devserver/https_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>
#include <exception>

namespace ostrel::devserver {
namespace {

constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string opensslErrorText(std::string_view context) {
  std::string text(context);
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Parses a non-negative decimal without sign or blanks; false on anything else or overflow.
bool parseSize(std::string_view s, std::size_t& out) {
  if (s.empty() || s.size() > 18) return false;
  std::size_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::size_t>(c - '0');
  }
  out = v;
  return true;
}

bool parseHexSize(std::string_view s, std::size_t& out) {
  if (s.empty() || s.size() > 15) return false;
  std::size_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    v = v * 16 + static_cast<std::size_t>(d);
  }
  out = v;
  return true;
}

}  // namespace

std::vector<std::string> HttpRequest::headerValues(std::string_view name) const {
  std::vector<std::string> out;
  std::string want = lowerAscii(name);
  for (const auto& [k, v] : headers) {
    if (lowerAscii(k) == want) out.push_back(v);
  }
  return out;
}

std::string HttpRequest::header(std::string_view name) const {
  auto values = headerValues(name);
  return values.empty() ? std::string() : values.front();
}

struct HttpsServer::SslCtx {
  SSL_CTX* ctx = nullptr;
  ~SslCtx() {
    if (ctx) SSL_CTX_free(ctx);
  }
};

struct HttpsServer::Connection {
  int fd = -1;  // guarded by HttpsServer::mu_; closed only under it
  std::string peer;
  std::atomic<bool> done{false};
};

HttpsServer::HttpsServer(std::string certChainPem, std::string keyPem, HttpHandler handler,
                         BodyLimit bodyLimit)
    : certChainPem_(std::move(certChainPem)),
      keyPem_(std::move(keyPem)),
      handler_(std::move(handler)),
      bodyLimit_(std::move(bodyLimit)) {}

HttpsServer::~HttpsServer() { stop(); }

Result<int> HttpsServer::start(const std::string& address, int port) {
  auto ctx = std::make_unique<SslCtx>();
  ctx->ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx->ctx) return fail(opensslErrorText("SSL_CTX_new"));
  SSL_CTX_set_min_proto_version(ctx->ctx, TLS1_2_VERSION);
  {
    BIO* bio = BIO_new_mem_buf(certChainPem_.data(), static_cast<int>(certChainPem_.size()));
    X509* leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (!leaf || SSL_CTX_use_certificate(ctx->ctx, leaf) != 1) {
      if (leaf) X509_free(leaf);
      BIO_free(bio);
      return fail(opensslErrorText("server certificate"));
    }
    X509_free(leaf);
    while (X509* extra = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      SSL_CTX_add_extra_chain_cert(ctx->ctx, extra);  // takes ownership
    }
    ERR_clear_error();  // the end of the chain reads as an error
    BIO_free(bio);
  }
  {
    BIO* bio = BIO_new_mem_buf(keyPem_.data(), static_cast<int>(keyPem_.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!key || SSL_CTX_use_PrivateKey(ctx->ctx, key) != 1) {
      if (key) EVP_PKEY_free(key);
      return fail(opensslErrorText("server key"));
    }
    EVP_PKEY_free(key);
    if (SSL_CTX_check_private_key(ctx->ctx) != 1) {
      return fail(opensslErrorText("server key does not match the certificate"));
    }
  }

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    ::close(fd);
    return fail("listen address is not an IPv4 address: " + address);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) {
    std::string text = "listen on " + address + ":" + std::to_string(port) + ": " +
                       std::strerror(errno);
    ::close(fd);
    return fail(text);
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  if (::pipe2(wakePipe_, O_CLOEXEC) != 0) {
    ::close(fd);
    return fail(std::string("pipe: ") + std::strerror(errno));
  }
  listenFd_ = fd;
  ctx_ = std::move(ctx);
  stopping_ = false;
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return static_cast<int>(ntohs(sa.sin_port));
}

void HttpsServer::stop() {
  if (!acceptThread_.joinable()) return;
  stopping_ = true;
  char b = 1;
  [[maybe_unused]] auto n = ::write(wakePipe_[1], &b, 1);
  acceptThread_.join();
  std::list<Worker> workers;
  {
    std::lock_guard lock(mu_);
    for (auto& w : workers_) {
      if (w.conn->fd >= 0) ::shutdown(w.conn->fd, SHUT_RDWR);
    }
    workers.swap(workers_);
  }
  for (auto& w : workers) w.thread.join();
  ::close(listenFd_);
  ::close(wakePipe_[0]);
  ::close(wakePipe_[1]);
  listenFd_ = -1;
  wakePipe_[0] = wakePipe_[1] = -1;
}

void HttpsServer::reapFinished() {
  std::list<Worker> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->conn->done) {
        auto next = std::next(it);
        finished.splice(finished.end(), workers_, it);
        it = next;
      } else {
        ++it;
      }
    }
  }
  for (auto& w : finished) w.thread.join();
}

void HttpsServer::acceptLoop() {
  // A peer that closes early must not kill the process through SIGPIPE: block it on this thread
  // and on the connection threads, which inherit the mask; writes then fail with EPIPE.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  while (!stopping_) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    int n = ::poll(fds, 2, 1000);
    reapFinished();
    if (n <= 0 || stopping_) continue;
    if (!(fds[0].revents & POLLIN)) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto conn = std::make_shared<Connection>();
    conn->fd = fd;
    char addr[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr);
    conn->peer = std::string(addr) + ":" + std::to_string(ntohs(peer.sin_port));
    std::lock_guard lock(mu_);
    workers_.push_back(Worker{std::thread([this, conn] { serve(conn); }), conn});
  }
}

namespace {

// Reads through one TLS connection with a buffer; every read is bounded by the socket's time-out.
class TlsStream {
 public:
  explicit TlsStream(SSL* ssl) : ssl_(ssl) {}

  // Appends what arrives to the buffer; false on end of stream, time-out or error.
  bool fill() {
    char chunk[kReadChunk];
    int n = SSL_read(ssl_, chunk, sizeof chunk);
    if (n <= 0) {
      ERR_clear_error();
      return false;
    }
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  bool writeAll(std::string_view data) {
    while (!data.empty()) {
      int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20));
      int n = SSL_write(ssl_, data.data(), chunk);
      if (n <= 0) {
        ERR_clear_error();
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads until `buf` holds at least `n` bytes.
  bool need(std::size_t n) {
    while (buf.size() < n) {
      if (!fill()) return false;
    }
    return true;
  }

  // Reads one CRLF-ended line (without CRLF) of at most `max` bytes.
  bool line(std::string& out, std::size_t max) {
    for (;;) {
      auto pos = buf.find("\r\n");
      if (pos != std::string::npos) {
        out = buf.substr(0, pos);
        buf.erase(0, pos + 2);
        return true;
      }
      if (buf.size() > max || !fill()) return false;
    }
  }

  std::string buf;

 private:
  SSL* ssl_;
};

std::string simpleReply(int status, std::string_view text, bool close) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += "Content-Length: " + std::to_string(text.size()) + "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  out += text;
  return out;
}

}  // namespace

void HttpsServer::serve(std::shared_ptr<Connection> conn) {
  int fd = conn->fd;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ioTimeout_.count());
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  SSL* ssl = SSL_new(ctx_->ctx);
  bool closeNotify = false;
  if (ssl && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) {
    TlsStream in(ssl);
    closeNotify = true;
    while (!stopping_) {
      // Request head.
      std::size_t headEnd;
      bool ok = true;
      while ((headEnd = in.buf.find("\r\n\r\n")) == std::string::npos) {
        if (in.buf.size() > kMaxHead) {
          in.writeAll(simpleReply(431, "request head too large\n", true));
          ok = false;
          break;
        }
        if (!in.fill()) {
          ok = false;
          break;
        }
      }
      if (!ok) break;
      if (headEnd + 4 > kMaxHead) {
        in.writeAll(simpleReply(431, "request head too large\n", true));
        break;
      }
      HttpRequest req;
      req.peer = conn->peer;
      req.rawHead = in.buf.substr(0, headEnd + 4);
      in.buf.erase(0, headEnd + 4);

      std::string_view head(req.rawHead);
      head.remove_suffix(4);
      auto eol = head.find("\r\n");
      std::string_view requestLine = head.substr(0, eol);
      auto sp1 = requestLine.find(' ');
      auto sp2 = requestLine.rfind(' ');
      if (sp1 == std::string_view::npos || sp2 == sp1) {
        in.writeAll(simpleReply(400, "malformed request line\n", true));
        break;
      }
      req.method = std::string(requestLine.substr(0, sp1));
      req.target = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
      req.version = std::string(requestLine.substr(sp2 + 1));
      if (req.version != "HTTP/1.1" && req.version != "HTTP/1.0") {
        in.writeAll(simpleReply(400, "unsupported HTTP version\n", true));
        break;
      }
      auto q = req.target.find('?');
      req.path = req.target.substr(0, q);
      req.query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
      bool badHeader = false;
      if (eol != std::string_view::npos) {
        std::string_view rest = head.substr(eol + 2);
        while (!rest.empty()) {
          auto e = rest.find("\r\n");
          std::string_view lineText = rest.substr(0, e);
          rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
          auto colon = lineText.find(':');
          if (colon == std::string_view::npos || colon == 0 || lineText.front() == ' ' ||
              lineText.front() == '\t') {
            badHeader = true;
            break;
          }
          req.headers.emplace_back(std::string(lineText.substr(0, colon)),
                                   std::string(trimOws(lineText.substr(colon + 1))));
        }
      }
      if (badHeader) {
        in.writeAll(simpleReply(400, "malformed header line\n", true));
        break;
      }

      bool keepAlive = req.version == "HTTP/1.1";
      for (const auto& v : req.headerValues("Connection")) {
        auto lv = lowerAscii(v);
        if (lv.find("close") != std::string::npos) keepAlive = false;
        if (lv.find("keep-alive") != std::string::npos && req.version == "HTTP/1.0") {
          keepAlive = true;
        }
      }

      // Body.
      std::size_t limit = bodyLimit_ ? bodyLimit_(req) : 0;
      bool chunked = false;
      for (const auto& v : req.headerValues("Transfer-Encoding")) {
        if (lowerAscii(v).find("chunked") != std::string::npos) chunked = true;
      }
      auto lengths = req.headerValues("Content-Length");
      std::size_t length = 0;
      if (!chunked && !lengths.empty()) {
        bool valid = parseSize(lengths.front(), length);
        for (const auto& l : lengths) valid = valid && l == lengths.front();
        if (!valid) {
          in.writeAll(simpleReply(400, "malformed Content-Length\n", true));
          break;
        }
      }
      if (!chunked && length > limit) {
        in.writeAll(simpleReply(413, "request body too large\n", true));
        break;
      }
      if (lowerAscii(req.header("Expect")) == "100-continue" &&
          !in.writeAll("HTTP/1.1 100 Continue\r\n\r\n")) {
        break;
      }
      if (chunked) {
        bool good = true;
        for (;;) {
          std::string sizeLine;
          if (!in.line(sizeLine, 1024)) {
            good = false;
            break;
          }
          std::string_view sizeText(sizeLine);
          sizeText = trimOws(sizeText.substr(0, sizeText.find(';')));
          std::size_t n = 0;
          bool parsed = parseHexSize(sizeText, n);
          if (!parsed || req.body.size() + n > limit) {
            in.writeAll(parsed ? simpleReply(413, "request body too large\n", true)
                               : simpleReply(400, "malformed chunked request body\n", true));
            good = false;
            break;
          }
          if (n == 0) {
            std::string trailer;
            do {
              if (!in.line(trailer, kMaxHead)) good = false;
            } while (good && !trailer.empty());
            break;
          }
          if (!in.need(n + 2)) {
            good = false;
            break;
          }
          req.body.append(in.buf, 0, n);
          in.buf.erase(0, n + 2);
        }
        if (!good) break;
      } else if (length > 0) {
        if (!in.need(length)) break;
        req.body = in.buf.substr(0, length);
        in.buf.erase(0, length);
      }

      HttpReply reply;
      try {
        reply = handler_(req);
      } catch (const std::exception& e) {
        reply = HttpReply();
        reply.status = 500;
        reply.body = std::string("internal error: ") + e.what() + "\n";
      } catch (...) {
        reply = HttpReply();
        reply.status = 500;
        reply.body = "internal error\n";
      }
      if (stopping_) break;

      if (reply.kind == HttpReply::Kind::Drop) {
        closeNotify = false;
        break;
      }
      if (reply.kind == HttpReply::Kind::Raw) {
        in.writeAll(reply.raw);
        break;
      }
      bool noBody = reply.status == 204 || reply.status == 304 || reply.status < 200;
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                        reasonPhrase(reply.status) + "\r\n";
      if (!noBody) {
        out += "Content-Type: " + reply.contentType + "\r\n";
        out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
      }
      for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
      if (!keepAlive) out += "Connection: close\r\n";
      out += "\r\n";
      if (req.method != "HEAD" && !noBody) {
        if (reply.kind == HttpReply::Kind::Truncate) {
          out.append(reply.body, 0, std::min(reply.truncateAt, reply.body.size()));
        } else {
          out += reply.body;
        }
      }
      if (!in.writeAll(out)) break;
      if (reply.kind == HttpReply::Kind::Truncate) {
        closeNotify = false;
        break;
      }
      if (!keepAlive) break;
    }
  }
  if (ssl) {
    if (closeNotify) SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  ERR_clear_error();
  {
    std::lock_guard lock(mu_);
    ::close(conn->fd);
    conn->fd = -1;
  }
  conn->done = true;
}

}  // namespace ostrel::devserver
