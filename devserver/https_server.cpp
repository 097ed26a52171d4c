#include "devserver/https_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

namespace ostrel::devserver {
namespace {

constexpr std::size_t kReadChunk = 16 * 1024;

struct Free {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
  void operator()(SSL* p) const { SSL_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using SslPtr = std::unique_ptr<SSL, Free>;

std::string opensslErrorText(std::string_view context) {
  std::string text(context);
  if (unsigned long code = ERR_get_error(); code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

std::string systemError(std::string_view context) {
  return std::string(context) + ": " + std::strerror(errno);
}

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

struct HttpsServer::SslContext {
  std::unique_ptr<SSL_CTX, Free> ctx;
};

struct HttpsServer::Connection {
  UniqueFd fd;  // guarded by HttpsServer::mu_: stop() shuts it down, serve() closes it
  std::string peer;
  std::uint64_t id = 0;
  std::atomic<bool> done{false};
};

// One TLS connection with its read buffer. Every read and write is bounded by the socket's
// time-outs; a failure of either ends the connection.
class HttpsServer::Stream {
 public:
  explicit Stream(SslPtr ssl) : ssl_(std::move(ssl)) {}

  // Appends what arrives to `buf`; false on end of stream, time-out or error.
  bool fill() {
    char chunk[kReadChunk];
    int n = SSL_read(ssl_.get(), chunk, sizeof chunk);
    if (n <= 0) {
      ERR_clear_error();
      return false;
    }
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  bool write(std::string_view data) {
    while (!data.empty()) {
      int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20));
      int n = SSL_write(ssl_.get(), data.data(), chunk);
      if (n <= 0) {
        ERR_clear_error();
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Ends the TLS session with a close_notify, so that the peer sees a clean end.
  void closeNotify() { SSL_shutdown(ssl_.get()); }

  std::string buf;  // bytes read and not yet used

 private:
  SslPtr ssl_;
};

HttpsServer::HttpsServer(std::string certChainPem, std::string keyPem, HttpHandler handler,
                         BodyLimit bodyLimit)
    : certChainPem_(std::move(certChainPem)),
      keyPem_(std::move(keyPem)),
      handler_(std::move(handler)),
      bodyLimit_(std::move(bodyLimit)) {}

HttpsServer::~HttpsServer() { stop(); }

namespace {

// A server context with the certificate chain (leaf first) and its key, asking clients for a
// certificate they need not give when `askClientCertificate`.
Result<std::unique_ptr<SSL_CTX, Free>> makeContext(const std::string& chainPem,
                                                   const std::string& keyPem,
                                                   bool askClientCertificate) {
  std::unique_ptr<SSL_CTX, Free> ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return fail(opensslErrorText("SSL_CTX_new"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  std::unique_ptr<BIO, Free> chain(
      BIO_new_mem_buf(chainPem.data(), static_cast<int>(chainPem.size())));
  std::unique_ptr<X509, Free> leaf(chain ? PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr)
                                         : nullptr);
  if (!leaf || SSL_CTX_use_certificate(ctx.get(), leaf.get()) != 1) {
    return fail(opensslErrorText("server certificate"));
  }
  while (X509* extra = PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add_extra_chain_cert(ctx.get(), extra) != 1) {  // takes ownership on success
      X509_free(extra);
      return fail(opensslErrorText("server certificate chain"));
    }
  }
  ERR_clear_error();  // the end of the chain reads as an error
  std::unique_ptr<BIO, Free> keyBio(
      BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
  std::unique_ptr<EVP_PKEY, Free> key(
      keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key || SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1) {
    return fail(opensslErrorText("server key"));
  }
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    return fail(opensslErrorText("server key does not match the certificate"));
  }
  if (askClientCertificate) {
    // A certificate request in the handshake; whatever comes back (nothing, or anything) is
    // accepted.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE,
                       [](int, X509_STORE_CTX*) { return 1; });
  }
  return ctx;
}

// A listening IPv4 socket; `port` 0 picks a free one, which `bound` then holds.
Result<UniqueFd> listenOn(const std::string& address, int port, int& bound) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(systemError("socket"));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    return fail("listen address is not an IPv4 address: " + address);
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(fd.get(), 64) != 0) {
    return fail(systemError("listen on " + address + ":" + std::to_string(port)));
  }
  socklen_t len = sizeof sa;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return fail(systemError("getsockname"));
  }
  bound = ntohs(sa.sin_port);
  return fd;
}

}  // namespace

Result<int> HttpsServer::start(const std::string& address, int port) {
  auto bound = listen(address, port);
  if (bound) serve();
  return bound;
}

Result<int> HttpsServer::listen(const std::string& address, int port) {
  auto ctx = makeContext(certChainPem_, keyPem_, askClientCertificate_);
  if (!ctx) return fail(ctx.error());
  int bound = 0;
  auto fd = listenOn(address, port, bound);
  if (!fd) return fail(fd.error());
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return fail(systemError("pipe"));
  wakeRead_.reset(pipeFds[0]);
  wakeWrite_.reset(pipeFds[1]);
  listenFd_ = std::move(*fd);
  ctx_ = std::make_unique<SslContext>(SslContext{std::move(*ctx)});
  stopping_ = false;
  return bound;
}

void HttpsServer::serve() {
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

void HttpsServer::stop() {
  if (!acceptThread_.joinable()) return;
  {
    std::lock_guard lock(pauseMu_);
    stopping_ = true;
  }
  pauseCv_.notify_all();
  char b = 1;
  [[maybe_unused]] auto n = ::write(wakeWrite_.get(), &b, 1);
  acceptThread_.join();
  std::list<Worker> workers;
  {
    std::lock_guard lock(mu_);
    for (auto& w : workers_) {
      if (w.conn->fd) ::shutdown(w.conn->fd.get(), SHUT_RDWR);
    }
    workers.swap(workers_);
  }
  for (auto& w : workers) w.thread.join();
  listenFd_.reset();
  wakeRead_.reset();
  wakeWrite_.reset();
}

bool HttpsServer::pause(std::chrono::milliseconds d) {
  if (d.count() <= 0) return !stopping_;
  std::unique_lock lock(pauseMu_);
  pauseCv_.wait_for(lock, d, [&] { return stopping_.load(); });
  return !stopping_;
}

void HttpsServer::reapFinished() {
  std::list<Worker> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if (it->conn->done) finished.splice(finished.end(), workers_, it);
      it = next;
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
    pollfd fds[2] = {{listenFd_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
    int n = ::poll(fds, 2, 1000);
    reapFinished();
    if (n <= 0 || stopping_ || !(fds[0].revents & POLLIN)) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    UniqueFd fd(::accept4(listenFd_.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
    if (!fd) continue;
    auto conn = std::make_shared<Connection>();
    conn->fd = std::move(fd);
    conn->id = ++accepted_;
    char addr[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr);
    conn->peer = std::string(addr) + ":" + std::to_string(ntohs(peer.sin_port));
    std::lock_guard lock(mu_);
    workers_.push_back(Worker{std::thread([this, conn] { serve(conn); }), conn});
  }
}

void HttpsServer::serve(const std::shared_ptr<Connection>& conn) {
  int fd = conn->fd.get();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ioTimeout_.count());
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  SslPtr ssl(SSL_new(ctx_->ctx.get()));
  if (ssl && SSL_set_fd(ssl.get(), fd) == 1 && SSL_accept(ssl.get()) == 1) {
    Stream stream(std::move(ssl));
    bool keepAlive = true;
    for (;;) {
      HttpRequest req;
      req.peer = conn->peer;
      req.connection = conn->id;
      if (stopping_ || !readRequest(stream, req, keepAlive)) break;
      HttpReply reply = callHandler(req);
      if (!sendReply(stream, req, reply, keepAlive)) break;
    }
  }
  ERR_clear_error();
  {
    std::lock_guard lock(mu_);
    conn->fd.reset();
  }
  conn->done = true;
}

bool HttpsServer::readRequest(Stream& stream, HttpRequest& req, bool& keepAlive) {
  auto refuse = [&](const Rejection& r) {
    stream.write(rejectionAnswer(r));
    stream.closeNotify();
    return false;
  };
  std::size_t headSize = 0;
  for (;;) {
    auto end = findHeadEnd(stream.buf, kMaxHead);
    if (!end) return refuse(end.error());
    if ((headSize = *end) != 0) break;
    if (!stream.fill()) {
      stream.closeNotify();
      return false;
    }
  }
  auto head = parseRequestHead(std::string_view(stream.buf).substr(0, headSize));
  stream.buf.erase(0, headSize);
  if (!head) return refuse(head.error());
  std::string peer = std::move(req.peer);
  std::uint64_t connection = req.connection;
  req = std::move(*head);
  req.peer = std::move(peer);
  req.connection = connection;

  std::size_t limit = bodyLimit_ ? bodyLimit_(req) : 0;
  auto framing = bodyFraming(req, limit);
  if (!framing) return refuse(framing.error());
  keepAlive = framing->keepAlive;
  if (framing->expectContinue && !stream.write("HTTP/1.1 100 Continue\r\n\r\n")) return false;
  switch (framing->kind) {
    case BodyFraming::Kind::None:
      return true;
    case BodyFraming::Kind::Length:
      while (stream.buf.size() < framing->length) {
        if (!stream.fill()) return false;
      }
      req.body = stream.buf.substr(0, framing->length);
      stream.buf.erase(0, framing->length);
      return true;
    case BodyFraming::Kind::Chunked: {
      ChunkedBody chunked(limit);
      for (;;) {
        auto used = chunked.feed(stream.buf, req.body);
        if (!used) return refuse(used.error());
        stream.buf.erase(0, *used);
        if (chunked.done()) return true;
        if (!stream.fill()) return false;
      }
    }
  }
  return false;
}

HttpReply HttpsServer::callHandler(HttpRequest& req) {
  try {
    return handler_(req);
  } catch (const std::exception& e) {
    return HttpReply::text(500, std::string("internal error: ") + e.what() + "\n");
  } catch (...) {
    return HttpReply::text(500, "internal error\n");
  }
}

bool HttpsServer::sendReply(Stream& stream, const HttpRequest& req, const HttpReply& reply,
                            bool keepAlive) {
  if (!pause(reply.delay)) return false;
  switch (reply.fault) {
    case HttpReply::Fault::Drop:
      return false;  // no close_notify: the peer sees the stream end
    case HttpReply::Fault::Raw:
      stream.write(reply.raw);
      stream.closeNotify();
      return false;
    case HttpReply::Fault::None:
    case HttpReply::Fault::Truncate:
      break;
  }
  bool close = !keepAlive || reply.close;
  std::string head = replyHead(reply, close);
  if (reply.headByteDelay.count() > 0) {
    for (std::size_t i = 0; i < head.size(); ++i) {
      if ((i > 0 && !pause(reply.headByteDelay)) || !stream.write(head.substr(i, 1))) {
        return false;
      }
    }
    head.clear();
  }
  std::string_view body = replyBody(reply, req.method);
  if (reply.pieceSize == 0) {
    head.append(body);
    if (!stream.write(head)) return false;
  } else {
    if (!stream.write(head)) return false;
    for (bool first = true; !body.empty(); first = false) {
      std::size_t n = std::min(reply.pieceSize, body.size());
      if ((!first && !pause(reply.pieceDelay)) || !stream.write(body.substr(0, n))) return false;
      body.remove_prefix(n);
    }
  }
  if (reply.fault == HttpReply::Fault::Truncate) return false;  // cut short: no close_notify
  if (close) {
    stream.closeNotify();
    return false;
  }
  return true;
}

}  // namespace ostrel::devserver
