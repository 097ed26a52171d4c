// The HTTP client on libcurl. A request runs on a lane (an easy handle and the multi handle
// that keeps its connections alive) taken from the client's pool of idle lanes for that request
// alone, and given back after it; only DNS answers and TLS sessions are shared between lanes.
// libcurl never follows redirects here and never reads proxy variables by itself: the client's
// ProxySettings decide.
#include "platform/http.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/text.h"
#include "platform/tls_failure.h"

namespace ostrel::platform {
namespace {

// A body nobody wants is still read while it is this small and arrives this quickly, so that its
// connection can carry the next request; otherwise it is cut off and its connection closed.
constexpr std::size_t kDrainLimit = 64 * 1024;
constexpr std::chrono::milliseconds kDrainTime{200};
// libcurl ends a transfer at its deadline; the loop that drives it gives up this much later.
constexpr std::chrono::milliseconds kDeadlineSlack{1000};

std::once_flag globalInit;

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// "Get", "Post": the method as it starts an error text.
std::string methodWord(std::string_view method) {
  std::string out(method);
  for (std::size_t i = 1; i < out.size(); ++i) {
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  }
  return out;
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

std::string_view trimLine(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// State of one transfer, seen by the callbacks.
struct Transfer {
  CURL* easy = nullptr;
  const HttpRequest* request = nullptr;
  std::size_t bodyLimit = 0;
  HttpResponse response;
  bool headersDone = false;    // a final (non-1xx) header block has ended
  bool limitReached = false;   // we stopped the transfer on purpose
  std::size_t keep = 0;        // how much of this answer's body to keep
  std::size_t drained = 0;     // bytes seen beyond `keep`
  std::size_t drainLimit = 0;  // how many such bytes to swallow before cutting off
  // When draining gives up waiting for the rest (set when the head ends and a drain is allowed).
  std::optional<std::chrono::steady_clock::time_point> drainUntil;
  bool givenUp = false;  // the request's stop token ended the transfer
};

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The protocol of the transfer's TLS session, while the connection is open (the first header
// line of an answer has arrived). The certificate comes from libcurl's certificate list after the
// transfer (certificateOf).
void describeTlsSession(Transfer& t) {
  curl_tlssessioninfo* session = nullptr;
  if (curl_easy_getinfo(t.easy, CURLINFO_TLS_SSL_PTR, &session) != CURLE_OK || !session ||
      !session->internals) {
    return;  // no TLS on this connection
  }
  TlsDescription tls;
  if (session->backend == CURLSSLBACKEND_OPENSSL) {
    const char* version = SSL_get_version(static_cast<const SSL*>(session->internals));
    if (version) tls.protocol = version;
    if (tls.protocol.starts_with("TLSv")) tls.protocol = "TLS " + tls.protocol.substr(4);
  }
  t.response.tls = std::move(tls);
}

// The server certificate's subject, issuer and end date from libcurl's certificate list.
void certificateOf(CURL* easy, TlsDescription& tls) {
  curl_certinfo* info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_CERTINFO, &info) != CURLE_OK || info == nullptr ||
      info->num_of_certs < 1) {
    return;
  }
  for (curl_slist* field = info->certinfo[0]; field != nullptr; field = field->next) {
    std::string_view line = field->data;
    if (line.starts_with("Subject:")) tls.subject = std::string(line.substr(8));
    if (line.starts_with("Issuer:")) tls.issuer = std::string(line.substr(7));
    if (line.starts_with("Expire date:")) tls.notAfter = std::string(line.substr(12));
  }
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new header block (an interim 1xx answer may come before the final one).
    t.headersDone = false;
    t.response.location.clear();
    t.response.retryAfter.clear();
    t.response.date.clear();
    if (t.request->describeTls && !t.response.tls) describeTlsSession(t);
    return n;
  }
  if (trimLine(line).empty()) {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) {
      t.headersDone = true;
      t.response.status = static_cast<int>(status);
      // Decide now how much of the body the caller gets.
      bool unwanted = (t.request->discardSuccessBody && status / 100 == 2) ||
                      (isRedirectStatus(static_cast<int>(status)) && !t.response.location.empty());
      t.keep = unwanted ? 0 : t.bodyLimit;
      t.drainLimit = unwanted || t.bodyLimit == 0 ? kDrainLimit : 0;
      if (t.drainLimit > 0) t.drainUntil = std::chrono::steady_clock::now() + kDrainTime;
    }
    return n;
  }
  if (startsWithFold(line, "location:")) {
    t.response.location = std::string(trimLine(line.substr(9)));
  } else if (startsWithFold(line, "retry-after:")) {
    t.response.retryAfter = std::string(trimLine(line.substr(12)));
  } else if (startsWithFold(line, "date:")) {
    t.response.date = std::string(trimLine(line.substr(5)));
  }
  return n;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t n = size * count;
  std::string& body = t.response.body;
  std::size_t room = t.keep - std::min(t.keep, body.size());
  std::size_t take = std::min(room, n);
  body.append(data, take);
  if (take == n) return n;
  t.drained += n - take;
  if (t.drained <= t.drainLimit &&
      !(t.drainUntil && std::chrono::steady_clock::now() >= *t.drainUntil)) {
    return n;
  }
  // Enough: a short count makes libcurl stop reading this body.
  t.limitReached = true;
  return take;
}

// What every lane of one client shares: DNS answers and TLS sessions, under locks, and the trust
// settings read at creation. Connections are never shared between lanes: libcurl does not
// support a connection cache used from several threads at once.
struct Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::string caFile;  // SSL_CERT_FILE at creation, "" for libcurl's default
  std::string caDir;   // SSL_CERT_DIR at creation

  Shared() {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Shared() { curl_share_cleanup(share); }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

// The certificate the server presented, for the error text when it is refused: behind a proxy
// that inspects TLS it is the proxy's own. Recorded by the verify callback on the task that drives
// the handshake (the multi interface runs it inside perform, on the calling thread).
struct RefusedCertificate {
  bool seen = false;
  bool expired = false;
  std::string subject;
  std::string issuer;
  std::string notAfter;
};
thread_local RefusedCertificate* refusedHere = nullptr;

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out = n > 0 && data ? std::string(data, static_cast<std::size_t>(n)) : std::string();
  BIO_free(bio);
  return out;
}

std::string nameText(const X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return "";
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
  return bioText(bio);
}

// Keeps OpenSSL's verdict; notes the server's certificate (libcurl checks the name after this,
// so a refusal may come later) and whether it was refused as expired.
int onVerify(int ok, X509_STORE_CTX* store) {
  if (refusedHere == nullptr) return ok;
  if (X509* leaf = X509_STORE_CTX_get0_cert(store); leaf && !refusedHere->seen) {
    refusedHere->seen = true;
    refusedHere->subject = nameText(X509_get_subject_name(leaf));
    refusedHere->issuer = nameText(X509_get_issuer_name(leaf));
    if (BIO* bio = BIO_new(BIO_s_mem())) {
      ASN1_TIME_print(bio, X509_get0_notAfter(leaf));
      refusedHere->notAfter = bioText(bio);
    }
  }
  if (!ok && X509_STORE_CTX_get_error(store) == X509_V_ERR_CERT_HAS_EXPIRED &&
      X509_STORE_CTX_get_error_depth(store) == 0) {
    refusedHere->expired = true;
  }
  return ok;
}

// libcurl has set the context up, peer verification included; only the callback is added.
CURLcode onSslContext(CURL*, void* context, void*) {
  auto* ctx = static_cast<SSL_CTX*>(context);
  SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), &onVerify);
  return CURLE_OK;
}

// Every connection's socket is opened close-on-exec. (libcurl's own socket pairs, for waking a
// multi handle and for name resolution, have no such hook; no child inherits them either, since
// a child gets only descriptors 0 to 2: platform/posix/process.cpp closes the rest at spawn.)
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address) {
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// A way to the servers: a transfer handle and the multi handle that drives it and keeps its
// connections alive between requests. Used by one request at a time, on any thread. The handle
// is not reset between requests (that would cost each request its options' set-up): what every
// request sets alike is set once, and each request sets, or sets back, all the rest.
struct Lane {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  // What the last request on the lane set, so that the next one to the same URL with the same
  // headers (every line of a job's output) sets neither again: its URL, with the proxy chosen
  // for it, and its headers, as the list libcurl was given.
  std::optional<std::string> url;
  ProxyUse proxy;      // the proxy chosen for `url`, in words
  bool logOn = false;  // the proxy address carries a user name
  std::vector<std::pair<std::string, std::string>> headers;
  bool post = false;  // the list was made for a POST
  Slist headerList;

  // Sets the options every request sets alike.
  explicit Lane(const Shared& shared) {
    multi = curl_multi_init();
    easy = curl_easy_init();
    if (!easy) return;
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(easy, CURLOPT_SHARE, shared.share);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // A name resolution runs on a thread of libcurl's; when the deadline ends the transfer
    // first, that thread is left to finish alone instead of being waited for, so the deadline
    // holds however long the resolver takes.
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &openSocket);
    curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &onSslContext);
    if (!shared.caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, shared.caFile.c_str());
    if (!shared.caDir.empty()) curl_easy_setopt(easy, CURLOPT_CAPATH, shared.caDir.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
  }
  ~Lane() {
    if (multi) curl_multi_cleanup(multi);  // closes the kept connections
    if (easy) curl_easy_cleanup(easy);
  }
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;
};

// The idle lanes of a client. A request takes the one given back last (its connections are the
// warmest), or a new one when none is idle, and gives it back when done; of more than
// kIdleLanes idle ones, the longest idle goes, with its connections.
class LanePool {
 public:
  std::unique_ptr<Lane> take(const Shared& shared) {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        std::unique_ptr<Lane> lane = std::move(idle_.back());
        idle_.pop_back();
        return lane;
      }
    }
    auto lane = std::make_unique<Lane>(shared);
    if (!lane->multi || !lane->easy) return nullptr;
    return lane;
  }

  void give(std::unique_ptr<Lane> lane) {
    std::unique_ptr<Lane> surplus;  // closed outside the lock
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(lane));
    if (idle_.size() > kIdleLanes) {
      surplus = std::move(idle_.front());
      idle_.erase(idle_.begin());
    }
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<Lane>> idle_;  // given back last at the end
};

// Runs one transfer on the lane's multi handle until it ends or the deadline passes. Ending
// it early (curl_multi_remove_handle) closes its connection instead of keeping it: so it goes
// when draining an unwanted body takes too long.
CURLcode perform(CURLM* multi, CURL* easy, Transfer& t, Deadline deadline) {
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode rc = CURLE_OK;
  // A stop wakes the wait below; the loop then gives the transfer its grace and then up.
  std::stop_callback wake(t.request->stop, [multi] { curl_multi_wakeup(multi); });
  std::optional<std::chrono::steady_clock::time_point> graceUntil;
  for (;;) {
    if (t.request->stop.stop_requested()) {
      auto now = std::chrono::steady_clock::now();
      if (!graceUntil) graceUntil = now + kStopGrace;
      if (now >= *graceUntil) {
        t.givenUp = true;
        rc = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    int left = 0;
    bool done = false;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        rc = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    // libcurl ends the transfer at the deadline itself (CURLOPT_TIMEOUT_MS); this is a backstop.
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline + kDeadlineSlack) {
      rc = CURLE_OPERATION_TIMEDOUT;
      break;
    }
    auto until = deadline + kDeadlineSlack;
    if (graceUntil) until = std::min(until, *graceUntil);
    if (t.drainUntil) {
      if (now >= *t.drainUntil) {
        t.limitReached = true;  // the unwanted rest is not worth waiting for
        break;
      }
      until = std::min(until, *t.drainUntil);
    }
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    if (curl_multi_poll(multi, nullptr, 0,
                        static_cast<int>(std::min<long long>(wait.count(), 1000)),
                        nullptr) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
  }
  curl_multi_remove_handle(multi, easy);
  return rc;
}

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

struct HttpClient::Impl {
  Shared shared;  // outlives the lanes, whose requests use its share
  LanePool lanes;
  ProxySettings proxies = ProxySettings::fromEnvironment();
  ProxyWatch watch;
};

HttpClient::HttpClient(ProxyOrder) {
  std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  impl_ = std::make_unique<Impl>();
  impl_->shared.caFile = envOr("SSL_CERT_FILE");
  impl_->shared.caDir = envOr("SSL_CERT_DIR");
}

HttpClient::~HttpClient() = default;

namespace {

// The proxy for `url` in words: the environment is the only source here.
ProxyUse proxyUse(const ProxySettings& proxies, std::string_view url) {
  ProxyUse use;
  use.address = winHttpProxyList(splitProxyCredentials(proxies.forUrl(url)).url);
  if (proxies.decides(url)) use.source = proxies.sourceFor(url);
  return use;
}

// Why a request ended at the proxy's 407: libcurl has already answered it, as far as it could.
std::string proxyLogOnRefusal(bool logOn) {
  return logOn ? "the proxy refused the log-on (407)"
               : "the proxy asks for a log-on (407): give it as user:password@ in the proxy "
                 "address";
}

// Points the lane at the request's URL and the proxy for it, unless it already is.
void setTarget(Lane& lane, const ProxySettings& proxies, const std::string& url) {
  if (lane.url == url) return;
  lane.proxy = proxyUse(proxies, url);
  ProxyEndpoint proxy = splitProxyCredentials(proxies.forUrl(url));
  const bool logOn = !proxy.username.empty();
  // libcurl copies every string it is given.
  curl_easy_setopt(lane.easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(lane.easy, CURLOPT_PROXY, proxy.url.c_str());
  // A proxy's 407 is answered: with the address's user and password by the strongest scheme the
  // proxy offers (Negotiate, NTLM, Basic); without them by Negotiate with the account's Kerberos
  // ticket, if it has one (the empty name and password say "the ticket's"). Only the proxy is
  // answered: the server's own 401 is never answered with these.
  curl_easy_setopt(lane.easy, CURLOPT_PROXYAUTH,
                   logOn ? static_cast<long>(CURLAUTH_NEGOTIATE | CURLAUTH_NTLM | CURLAUTH_BASIC)
                         : static_cast<long>(CURLAUTH_NEGOTIATE));
  curl_easy_setopt(lane.easy, CURLOPT_PROXYUSERNAME, logOn ? proxy.username.c_str() : "");
  curl_easy_setopt(lane.easy, CURLOPT_PROXYPASSWORD, logOn ? proxy.password.c_str() : "");
  lane.logOn = logOn;
  lane.url = url;
}

// Gives the lane the request's header lines, unless it already has them. libcurl's own
// "Accept: */*" and "Expect: 100-continue" never go out: the server gets exactly the headers the
// caller set, and a POST goes out at once instead of waiting for "100".
void setHeaders(Lane& lane, const HttpRequest& request) {
  const bool post = request.method == "POST";
  if (lane.headerList && post == lane.post && request.headers == lane.headers) return;
  Slist list;
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next != nullptr) {
      (void)list.release();
      list.reset(next);
    }
  };
  bool hasContentType = false;
  for (const auto& [name, value] : request.headers) {
    add(name + ": " + value);
    hasContentType = hasContentType || text::equalFoldAscii(name, "Content-Type");
  }
  add("Accept:");
  add("Expect:");
  if (post && !hasContentType) add("Content-Type:");
  curl_easy_setopt(lane.easy, CURLOPT_HTTPHEADER, list.get());
  lane.headerList = std::move(list);
  lane.headers = request.headers;
  lane.post = post;
}

}  // namespace

Result<HttpResponse> HttpClient::send(const HttpRequest& request, Deadline deadline,
                                      std::size_t bodyLimit) {
  auto context = [&] { return methodWord(request.method) + " \"" + request.url + "\": "; };
  auto remaining =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (remaining.count() <= 0) return fail(context() + "timed out before the request was sent");
  if (request.stop.stop_requested()) return fail(context() + std::string(kGivenUpText));

  std::unique_ptr<Lane> lane = impl_->lanes.take(impl_->shared);
  if (lane == nullptr) return fail(context() + "cannot create a transfer");
  CURL* easy = lane->easy;

  Transfer t;
  t.easy = easy;
  t.request = &request;
  t.bodyLimit = bodyLimit;

  // What may differ between requests, and what points into this call, is set for each one; an
  // option an earlier request set and this one does not want is set back.
  setTarget(*lane, impl_->proxies, request.url);
  impl_->watch.saw(lane->proxy);
  setHeaders(*lane, request);
  lane->errorBuffer[0] = '\0';
  curl_easy_setopt(easy, CURLOPT_CERTINFO, request.describeTls ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
  if (request.method == "GET") {
    // An earlier request's body goes first: setting it makes the request a POST again.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method != "POST") {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // The body is sent from the caller's memory, whole, with its length.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
  }

  RefusedCertificate refused;
  refusedHere = &refused;
  CURLcode rc = perform(lane->multi, easy, t, deadline);
  refusedHere = nullptr;
  if (rc == CURLE_WRITE_ERROR && t.limitReached) rc = CURLE_OK;
  auto reason = [&] {
    return lane->errorBuffer[0] != '\0' ? std::string(lane->errorBuffer)
                                        : std::string(curl_easy_strerror(rc));
  };
  Result<HttpResponse> out = [&]() -> Result<HttpResponse> {
    if (t.givenUp) return fail(context() + std::string(kGivenUpText));
    long connectCode = 0;
    curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    if (connectCode == 407 ||
        (t.headersDone && t.response.status == 407 && !lane->proxy.address.empty())) {
      return fail(context() + proxyLogOnRefusal(lane->logOn));
    }
    if (!t.headersDone) {
      if (rc == CURLE_PEER_FAILED_VERIFICATION && refused.seen) {
        return fail(context() + reason() +
                    presentedCertificateText(refused.subject, refused.issuer, refused.notAfter,
                                             refused.expired));
      }
      return fail(context() + (rc == CURLE_OK ? "no answer from the server" : reason()));
    }
    if (rc != CURLE_OK) t.response.bodyError = Error{context() + reason()};
    if (t.response.tls) certificateOf(easy, *t.response.tls);
    return std::move(t.response);
  }();
  impl_->lanes.give(std::move(lane));
  return out;
}

ProxyUse HttpClient::proxyFor(std::string_view url, Deadline) {
  return proxyUse(impl_->proxies, url);
}

void HttpClient::watchProxy(std::function<void(const ProxyUse&)> listener) {
  impl_->watch.listen(std::move(listener));
}

}  // namespace ostrel::platform
