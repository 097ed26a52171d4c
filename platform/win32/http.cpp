// The HTTP client on WinHTTP, used asynchronously so that the caller's deadline bounds the whole
// request: WinHTTP's own time-outs apply to each packet, so a server that answers one byte a
// second would otherwise hold a request for as long as it likes. Each step (send, receive the
// head, wait for body data, read it) is started and then awaited until the deadline; at the
// deadline the request handle is closed, which cancels the step under way.
//
// Each request takes a session handle of the client's for its own use (so its connection carries
// no other request at the same time, HTTP/2 included; see HttpClient::Impl) and gets its own
// connect and request handles. WinHTTP never follows redirects, keeps no cookies and never logs on
// to a server with the machine's credentials (only to a proxy that asks, after its 407);
// certificates are checked against the system store with nothing relaxed.
#include "platform/http.h"

#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/url.h"
#include "platform/tls_failure.h"
#include "platform/win32/proxy_discovery.h"

namespace ostrel::platform {
namespace {

using Clock = std::chrono::steady_clock;

static_assert(kTlsRevocationUnknown == WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED);
static_assert(kTlsInvalidCertificate == WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT);
static_assert(kTlsRevoked == WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED);
static_assert(kTlsUntrustedRoot == WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA);
static_assert(kTlsWrongName == WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID);
static_assert(kTlsOutsideValidity == WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID);
static_assert(kTlsWrongUsage == WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE);
static_assert(kTlsChannelError == WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR);

// See the POSIX client: unwanted bodies up to this size are read so the connection is reused,
// as long as they arrive within kDrainTime; otherwise the connection is dropped.
constexpr std::size_t kDrainLimit = 64 * 1024;
constexpr std::chrono::milliseconds kDrainTime{200};
constexpr DWORD kReadBlock = 64 * 1024;
std::wstring widen(std::string_view s) {
  if (s.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view s) {
  if (s.empty()) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

// The text of a WinHTTP or system error code.
std::string errorText(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return "timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "the server name could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "cannot connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "the connection was reset or closed";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "invalid answer from the server";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "TLS failure: the server's certificate was refused";
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return "TLS failure: the server's certificate is not issued by a trusted authority";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return "TLS failure: the server's certificate is for another name";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return "TLS failure: the server's certificate has expired or is not yet valid";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "unsupported URL scheme";
    case ERROR_WINHTTP_INVALID_URL:
      return "invalid URL";
    default:
      break;
  }
  wchar_t* buffer = nullptr;
  DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM;
  HMODULE module = nullptr;
  // WinHTTP's codes run from 12000; newer systems have codes past the SDK's WINHTTP_ERROR_LAST.
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_BASE + 999) {
    module = GetModuleHandleW(L"winhttp.dll");
    if (module) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  }
  DWORD n = FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer) {
    std::wstring_view w(buffer, n);
    while (!w.empty() &&
           (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ' || w.back() == L'.')) {
      w.remove_suffix(1);
    }
    text = narrow(w);
  }
  if (buffer) LocalFree(buffer);
  if (text.empty()) text = "WinHTTP error " + std::to_string(code);
  return text;
}

std::string methodWord(std::string_view method) {
  std::string out(method);
  for (std::size_t i = 1; i < out.size(); ++i) {
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  }
  return out;
}

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

int remainingMs(Clock::time_point until) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 0x7fffffff));
}

// What WinHTTP's callback reports for one request handle, and the memory WinHTTP reads or
// writes for it. Freed by whichever comes last: the request's owner letting go of it, or
// WinHTTP's last callback for the handle (HANDLE_CLOSING), which may come after the owner has
// closed the handle and moved on. A request cancelled at its deadline may still read its body
// and write into its read buffer until then, so both live here and never with the caller.
struct Completion {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;        // the step under way has ended
  DWORD error = 0;          // how it ended: 0, or the WinHTTP error
  DWORD bytes = 0;          // DATA_AVAILABLE: bytes there; READ_COMPLETE: bytes read
  DWORD secureFailure = 0;  // the flags of SECURE_FAILURE: why the certificate was refused
  bool closing = false;     // WinHTTP is done with the handle: no more callbacks
  bool abandoned = false;   // the owner has let go

  // Touched by WinHTTP only during a step; by the owner only between steps.
  std::wstring headers;  // the request's header block
  std::string body;      // a copy of the request body
  std::string incoming;  // what WinHttpReadData fills

  void finish(DWORD e, DWORD n) {
    done = true;
    error = e;
    bytes = n;
  }
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* c = reinterpret_cast<Completion*>(context);
  if (c == nullptr) return;
  bool last = false;
  {
    std::lock_guard lock(c->mu);
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        c->finish(0, 0);
        break;
      case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        c->finish(0, info ? *static_cast<DWORD*>(info) : 0);
        break;
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        c->finish(0, length);
        break;
      case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
        // Comes before the REQUEST_ERROR that ends the step with ERROR_WINHTTP_SECURE_FAILURE.
        c->secureFailure |= info ? *static_cast<DWORD*>(info) : 0;
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
        DWORD e = info ? static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError : 0;
        c->finish(e ? e : ERROR_WINHTTP_INTERNAL_ERROR, 0);
        break;
      }
      case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
        c->closing = true;
        last = c->abandoned;
        break;
      default:
        return;
    }
    c->cv.notify_all();  // under the lock: the owner may free `c` once it is released
  }
  if (last) delete c;
}

// One request on the wire: its connect and request handles and the completion state the
// callback fills. Every asynchronous step is started with the completion reset and awaited with
// a bound; closing the request handle cancels whatever is under way.
class Exchange {
 public:
  explicit Exchange(std::stop_token stop) : completion_(new Completion), stop_(std::move(stop)) {}
  ~Exchange() { close(); }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Opens the connect and request handles; false with the error code on failure.
  DWORD open(HINTERNET session, const Url& url, const std::string& method) {
    connect_ = WinHttpConnect(session, widen(url.host).c_str(),
                              static_cast<INTERNET_PORT>(url.effectivePort()), 0);
    if (!connect_) return GetLastError();
    std::string object = url.path.empty() ? "/" : url.path;
    if (url.hasQuery) object += "?" + url.query;
    // The target goes out as given; no accept types means no Accept header.
    DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
    if (url.scheme == "https") flags |= WINHTTP_FLAG_SECURE;
    request_ = WinHttpOpenRequest(connect_, widen(method).c_str(), widen(object).c_str(), nullptr,
                                  WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
    if (!request_) return GetLastError();
    // The context first, so that every callback for the handle (HANDLE_CLOSING included) finds
    // the completion state.
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(completion_);
    if (!WinHttpSetOption(request_, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context) ||
        WinHttpSetStatusCallback(request_, &onStatus,
                                 WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS |
                                     WINHTTP_CALLBACK_FLAG_HANDLES |
                                     WINHTTP_CALLBACK_FLAG_SECURE_FAILURE,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      return GetLastError();
    }
    callbackSet_ = true;
    return 0;
  }

  HINTERNET request() const { return request_; }
  // The value WinHTTP hands the callback for this request.
  DWORD_PTR context() const { return reinterpret_cast<DWORD_PTR>(completion_); }

  // Starts a step (`start` returns the API call's result) and waits for its end until `until`.
  // Returns 0, the step's error, or ERROR_WINHTTP_TIMEOUT (the handle is then closed).
  // A stop requested through the request's stop token ends the wait like the deadline does, once
  // kStopGrace has passed without the step ending, with ERROR_WINHTTP_OPERATION_CANCELLED.
  template <typename Start>
  DWORD step(Start start, Clock::time_point until) {
    {
      std::lock_guard lock(completion_->mu);
      completion_->done = false;
      completion_->error = 0;
      completion_->bytes = 0;
    }
    // The grace runs from the first step that saw the stop, for every step after it: an answer
    // whose head came in time may still bring its body.
    if (stop_.stop_requested()) {
      if (!graceUntil_) graceUntil_ = Clock::now() + kStopGrace;
      if (Clock::now() >= *graceUntil_) return ERROR_WINHTTP_OPERATION_CANCELLED;
      until = std::min(until, *graceUntil_);
    }
    if (!start()) return GetLastError();
    bool done = false;
    DWORD error = 0;
    {
      Completion* c = completion_;
      // Ended (after the lock below is released) before the handle may be closed, which can
      // free the completion state.
      std::stop_callback wake(stop_, [c] {
        std::lock_guard lock(c->mu);
        c->cv.notify_all();
      });
      std::unique_lock lock(c->mu);
      c->cv.wait_until(lock, until, [&] { return c->done || stop_.stop_requested(); });
      if (!c->done && stop_.stop_requested()) {
        // An answer already on its way gets the grace to arrive.
        if (!graceUntil_) graceUntil_ = Clock::now() + kStopGrace;
        c->cv.wait_until(lock, std::min(until, *graceUntil_), [&] { return c->done; });
      }
      done = c->done;
      error = c->error;
    }
    if (done) return error;
    close();
    return stop_.stop_requested() ? ERROR_WINHTTP_OPERATION_CANCELLED : ERROR_WINHTTP_TIMEOUT;
  }

  DWORD bytes() {
    std::lock_guard lock(completion_->mu);
    return completion_->bytes;
  }

  DWORD secureFailure() {
    if (!completion_) return 0;
    std::lock_guard lock(completion_->mu);
    return completion_->secureFailure;
  }

  // The memory a step hands WinHTTP, owned by the completion state (see Completion). Valid
  // while the request is open, between steps.
  const std::wstring& keepHeaders(std::wstring headers) {
    return completion_->headers = std::move(headers);
  }
  std::string_view keepBody(std::string_view body) {
    completion_->body.assign(body.data(), body.size());
    return completion_->body;
  }
  char* readBuffer(std::size_t size) {
    if (completion_->incoming.size() < size) completion_->incoming.resize(size);
    return completion_->incoming.data();
  }
  std::string_view received(std::size_t n) const {
    return std::string_view(completion_->incoming).substr(0, n);
  }

  // Closes the request handle, cancelling what is under way, then the connect handle. WinHTTP
  // may still be winding the request down; its last callback then frees the completion state.
  void close() {
    if (request_) {
      WinHttpCloseHandle(request_);
      request_ = nullptr;
      if (callbackSet_) {
        std::lock_guard lock(completion_->mu);
        if (!completion_->closing) {
          completion_->abandoned = true;
          completion_ = nullptr;
        }
      }
    }
    if (connect_) {
      WinHttpCloseHandle(connect_);
      connect_ = nullptr;
    }
    delete completion_;
    completion_ = nullptr;
  }

 private:
  HINTERNET connect_ = nullptr;
  HINTERNET request_ = nullptr;
  Completion* completion_;
  std::stop_token stop_;
  std::optional<Clock::time_point> graceUntil_;
  bool callbackSet_ = false;
};

}  // namespace

namespace {

// The request options besides the target: no cookies, no redirects, no automatic logon, the
// proxy's log-on, and WinHTTP's own time-outs bounded by the deadline as well.
DWORD configure(HINTERNET request, const ProxyChoice& proxy, Deadline deadline) {
  DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
  if (!WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features)) {
    return GetLastError();
  }
  DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
  WinHttpSetOption(request, WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon);
  // The proxy itself is the session's (see HttpClient::Impl). Basic credentials set before the
  // request is sent go with it to the proxy.
  if (!proxy.use.address.empty() && !proxy.username.empty() &&
      !WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC,
                             widen(proxy.username).c_str(), widen(proxy.password).c_str(),
                             nullptr)) {
    return GetLastError();
  }
  int ms = remainingMs(deadline);
  if (ms <= 0) return ERROR_WINHTTP_TIMEOUT;
  if (!WinHttpSetTimeouts(request, ms, ms, ms, ms)) return GetLastError();
  DWORD headTimeout = static_cast<DWORD>(ms);
  // Older systems lack this one; the deadline holds without it.
  WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headTimeout,
                   sizeof headTimeout);
  return 0;
}

// The names of the certificate the server presented, for the text of its refusal
// (presentedCertificateText); "" when WinHTTP no longer has it.
std::string presentedCertificate(HINTERNET request) {
  if (request == nullptr) return "";
  PCCERT_CONTEXT cert = nullptr;
  DWORD size = sizeof cert;
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size) || !cert) {
    return "";
  }
  auto name = [&](CERT_NAME_BLOB* blob) {
    wchar_t text[512] = {};
    DWORD n = CertNameToStrW(X509_ASN_ENCODING, blob, CERT_X500_NAME_STR, text, 512);
    return n > 1 ? narrow(std::wstring_view(text, n - 1)) : std::string();
  };
  std::string subject = name(&cert->pCertInfo->Subject);
  std::string issuer = name(&cert->pCertInfo->Issuer);
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  bool expired = CompareFileTime(&cert->pCertInfo->NotAfter, &now) < 0;
  std::string notAfter;
  SYSTEMTIME t{};
  if (FileTimeToSystemTime(&cert->pCertInfo->NotAfter, &t)) {
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u UTC", t.wYear, t.wMonth, t.wDay,
                  t.wHour, t.wMinute, t.wSecond);
    notAfter = text;
  }
  CertFreeCertificateContext(cert);
  return presentedCertificateText(subject, issuer, notAfter, expired);
}

// answerProxyLogOn found no way to log on that the proxy takes.
constexpr DWORD kNoLogOn = 0xFFFFFFFF;

// Sets the log-on for the proxy's 407 on the request: the proxy address's user and password by
// the strongest scheme the proxy offers (Negotiate, NTLM, Basic); without them the account's own
// credentials by Negotiate or NTLM (no name), for which the automatic log-on policy of this
// request alone is lowered, now that its proxy has asked. The server itself is never answered:
// nothing here is set for WINHTTP_AUTH_TARGET_SERVER.
DWORD answerProxyLogOn(HINTERNET request, const ProxyChoice& proxy) {
  DWORD supported = 0, first = 0, target = 0;
  if (!WinHttpQueryAuthSchemes(request, &supported, &first, &target)) return GetLastError();
  const bool named = !proxy.username.empty();
  DWORD scheme = (supported & WINHTTP_AUTH_SCHEME_NEGOTIATE) ? WINHTTP_AUTH_SCHEME_NEGOTIATE
                 : (supported & WINHTTP_AUTH_SCHEME_NTLM)    ? WINHTTP_AUTH_SCHEME_NTLM
                 : (named && (supported & WINHTTP_AUTH_SCHEME_BASIC)) ? WINHTTP_AUTH_SCHEME_BASIC
                                                                      : 0;
  if (scheme == 0) return kNoLogOn;
  if (!named) {
    DWORD low = WINHTTP_AUTOLOGON_SECURITY_LEVEL_LOW;
    if (!WinHttpSetOption(request, WINHTTP_OPTION_AUTOLOGON_POLICY, &low, sizeof low)) {
      return GetLastError();
    }
  }
  if (!WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, scheme,
                             named ? widen(proxy.username).c_str() : nullptr,
                             named ? widen(proxy.password).c_str() : nullptr, nullptr)) {
    return GetLastError();
  }
  return 0;
}

// The caller's headers, in order, as one block.
std::wstring headerBlock(const HttpRequest& request) {
  std::wstring headers;
  for (const auto& [name, value] : request.headers) {
    headers += widen(name) + L": " + widen(value) + L"\r\n";
  }
  return headers;
}

// A header's value, "" when absent.
std::wstring queryHeader(HINTERNET request, DWORD which) {
  DWORD size = 0;
  if (WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                          &size, WINHTTP_NO_HEADER_INDEX) ||
      GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) {
    return std::wstring();
  }
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return std::wstring();
  }
  value.resize(size / sizeof(wchar_t));
  return value;
}

struct Head {
  int status = 0;
  std::string location;
  std::string retryAfter;
  std::string date;
  // The announced length of a body sent as is, to tell a body cut short from a whole one (the
  // stream may simply end early). -1 when compressed or not announced.
  long long announced = -1;
};

DWORD readHead(HINTERNET request, Head& head) {
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return GetLastError();
  }
  head.status = static_cast<int>(status);
  head.location = narrow(queryHeader(request, WINHTTP_QUERY_LOCATION));
  head.retryAfter = narrow(queryHeader(request, WINHTTP_QUERY_RETRY_AFTER));
  head.date = narrow(queryHeader(request, WINHTTP_QUERY_DATE));
  if (queryHeader(request, WINHTTP_QUERY_CONTENT_ENCODING).empty()) {
    DWORD length = 0;
    DWORD lengthSize = sizeof length;
    if (WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER,
                            WINHTTP_HEADER_NAME_BY_INDEX, &length, &lengthSize,
                            WINHTTP_NO_HEADER_INDEX)) {
      head.announced = length;
    }
  }
  return 0;
}

// The TLS session of an answered request: the protocol (WINHTTP_OPTION_SECURITY_INFO, whose
// first member is the connection's SecPkgContext_ConnectionInfo; newer systems only) and the
// server's certificate.
TlsDescription describeTls(HINTERNET request) {
  TlsDescription tls;
  constexpr DWORD kSecurityInfo = 151;  // WINHTTP_OPTION_SECURITY_INFO
  alignas(8) unsigned char info[512] = {};
  DWORD size = sizeof info;
  if (WinHttpQueryOption(request, kSecurityInfo, info, &size) && size >= sizeof(DWORD)) {
    DWORD protocol = 0;
    std::memcpy(&protocol, info, sizeof protocol);
    struct Known {
      DWORD flags;
      const char* words;
    };
    // SP_PROT_*_CLIENT and SP_PROT_*_SERVER of schannel.h.
    static constexpr Known kProtocols[] = {
        {0x3000, "TLS 1.3"}, {0xC00, "TLS 1.2"}, {0x300, "TLS 1.1"}, {0xC0, "TLS 1.0"}};
    for (const Known& k : kProtocols) {
      if (protocol & k.flags) {
        tls.protocol = k.words;
        break;
      }
    }
  }
  WINHTTP_CERTIFICATE_INFO cert{};
  size = sizeof cert;
  if (WinHttpQueryOption(request, WINHTTP_OPTION_SECURITY_CERTIFICATE_STRUCT, &cert, &size)) {
    auto take = [](LPWSTR s) {
      std::string out;
      if (s) {
        out = narrow(s);
        LocalFree(s);
      }
      // The names come one part a line.
      for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '\r' || out[i] == '\n') {
          std::size_t end = out.find_first_not_of("\r\n", i);
          out.replace(i, (end == std::string::npos ? out.size() : end) - i, ", ");
        }
      }
      while (out.ends_with(", ")) out.resize(out.size() - 2);
      return out;
    };
    tls.subject = take(cert.lpszSubjectInfo);
    tls.issuer = take(cert.lpszIssuerInfo);
    if (cert.lpszProtocolName) LocalFree(cert.lpszProtocolName);
    if (cert.lpszSignatureAlgName) LocalFree(cert.lpszSignatureAlgName);
    if (cert.lpszEncryptionAlgName) LocalFree(cert.lpszEncryptionAlgName);
    SYSTEMTIME t{};
    if (FileTimeToSystemTime(&cert.ftExpiry, &t)) {
      char text[32];
      std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u UTC", t.wYear, t.wMonth,
                    t.wDay, t.wHour, t.wMinute, t.wSecond);
      tls.notAfter = text;
    }
  }
  return tls;
}

// Reads the body into `response` as the POSIX client does: up to `bodyLimit` bytes kept; an
// unwanted body (or any with a zero limit) read and dropped while small and quick, so the
// connection can be reused; a time-out or reset recorded as `bodyError`.
void readBody(Exchange& x, const HttpRequest& request, const Head& head, Deadline deadline,
              std::size_t bodyLimit, const std::string& context, HttpResponse& response) {
  bool unwanted = (request.discardSuccessBody && head.status / 100 == 2) ||
                  (isRedirectStatus(head.status) && !head.location.empty());
  std::size_t keep = unwanted ? 0 : bodyLimit;
  bool draining = unwanted || bodyLimit == 0;
  std::size_t drainLimit = draining ? kDrainLimit : 0;
  // Draining stops at its own bound, or at the deadline if that comes first.
  Clock::time_point drainUntil = std::min<Clock::time_point>(deadline, Clock::now() + kDrainTime);
  std::size_t drained = 0;
  for (;;) {
    bool keeping = response.body.size() < keep;
    std::size_t wanted = keeping                ? keep - response.body.size()
                         : drained < drainLimit ? drainLimit - drained + 1
                                                : 0;
    if (wanted == 0) break;  // the limit: the rest is neither read nor waited for
    Clock::time_point until = keeping ? deadline : drainUntil;
    DWORD e = x.step([&] { return WinHttpQueryDataAvailable(x.request(), nullptr); }, until);
    if (e == ERROR_WINHTTP_TIMEOUT && !keeping) break;  // not worth waiting for: dropped
    if (e != 0) {
      response.bodyError = Error{context + errorText(e)};
      break;
    }
    DWORD available = x.bytes();
    if (available == 0) {
      std::size_t seen = response.body.size() + drained;
      if (head.announced >= 0 && seen < static_cast<std::size_t>(head.announced)) {
        response.bodyError = Error{context + "the connection closed before the whole body (" +
                                   std::to_string(head.announced) + " bytes) arrived"};
      }
      break;  // the end of the body
    }
    DWORD want = static_cast<DWORD>(std::min<std::size_t>({wanted, available, kReadBlock}));
    char* into = x.readBuffer(kReadBlock);
    // The data is there already: the read completes at once.
    e = x.step([&] { return WinHttpReadData(x.request(), into, want, nullptr); }, until);
    if (e == ERROR_WINHTTP_TIMEOUT && !keeping) break;
    if (e != 0) {
      response.bodyError = Error{context + errorText(e)};
      break;
    }
    DWORD got = std::min(x.bytes(), want);
    if (keeping) {
      response.body.append(x.received(got));
    } else {
      drained += got;
    }
  }
}

}  // namespace

// WinHTTP pools a session's connections per server and, with HTTP/2, sends a session's requests
// to one server as streams of one connection. So the client's lanes are sessions: a request takes
// an idle one (the one given back last: its connections are the warmest) or a new one for its own
// use, and its connection carries nothing else meanwhile. The proxy is a session's own
// (WINHTTP_ACCESS_TYPE_NAMED_PROXY with its bypass list), which WinHTTP honours everywhere, where a
// proxy set on a request is ignored by some implementations; so idle sessions are kept by proxy,
// usually one. Of more than kIdleLanes idle sessions for one proxy the longest idle is closed,
// with its connections.
struct HttpClient::Impl {
  explicit Impl(ProxyOrder order) : proxies(ProxySettings::fromEnvironment(), order) {}
  ~Impl() {
    for (auto& [key, sessions] : idle) {
      for (HINTERNET session : sessions) WinHttpCloseHandle(session);
    }
  }

  static std::string keyOf(const ProxyChoice& proxy) {
    return proxy.use.address + "\n" + proxy.bypass;
  }

  // An idle session for `proxy` or a new one; nullptr with the error code when WinHTTP cannot
  // make one.
  HINTERNET take(const ProxyChoice& proxy, DWORD& error) {
    {
      std::lock_guard lock(mu);
      if (auto it = idle.find(keyOf(proxy)); it != idle.end() && !it->second.empty()) {
        HINTERNET session = it->second.back();
        it->second.pop_back();
        return session;
      }
    }
    HINTERNET s = openSession(proxy);
    if (!s) error = GetLastError();
    return s;
  }

  void giveBack(const std::string& key, HINTERNET session) {
    HINTERNET closing = nullptr;
    {
      std::lock_guard lock(mu);
      std::vector<HINTERNET>& sessions = idle[key];
      sessions.push_back(session);
      if (sessions.size() > kIdleLanes) {
        closing = sessions.front();
        sessions.erase(sessions.begin());
      }
    }
    if (closing) WinHttpCloseHandle(closing);
  }

  static HINTERNET openSession(const ProxyChoice& proxy);

  ProxyDiscovery proxies;
  ProxyWatch watch;
  std::mutex mu;
  // By proxy and bypass list, the longest idle first.
  std::map<std::string, std::vector<HINTERNET>> idle;
};

HINTERNET HttpClient::Impl::openSession(const ProxyChoice& proxy) {
  std::wstring name = widen(proxy.use.address);
  std::wstring bypass = widen(proxy.bypass);
  // No user agent at the session: the caller's User-Agent header is the only one that goes out.
  HINTERNET s = name.empty()
                    ? WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC)
                    : WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, name.c_str(),
                                  bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : bypass.c_str(),
                                  WINHTTP_FLAG_ASYNC);
  if (!s) return nullptr;
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(s, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  // Older systems lack these two; the client then works without them.
  DWORD decompress = WINHTTP_DECOMPRESSION_FLAG_GZIP | WINHTTP_DECOMPRESSION_FLAG_DEFLATE;
  WinHttpSetOption(s, WINHTTP_OPTION_DECOMPRESSION, &decompress, sizeof decompress);
  DWORD http2 = WINHTTP_PROTOCOL_FLAG_HTTP2;
  WinHttpSetOption(s, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &http2, sizeof http2);
  return s;
}

HttpClient::HttpClient(ProxyOrder order) : impl_(std::make_unique<Impl>(order)) {}

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::send(const HttpRequest& request, Deadline deadline,
                                      std::size_t bodyLimit) {
  std::string context = methodWord(request.method) + " \"" + request.url + "\": ";
  // One session for this request, given back when it ends. Declared before the exchange, so the
  // request's handles are closed before its session goes back.
  struct Lane {
    Impl& client;
    std::string key;
    HINTERNET session = nullptr;
    ~Lane() {
      if (session) client.giveBack(key, session);
    }
  } lane{*impl_, {}, nullptr};
  Exchange x(request.stop);
  // A refused certificate is reported by SECURE_FAILURE's flags before the step fails (with
  // ERROR_WINHTTP_SECURE_FAILURE, or another code): the flags say why.
  auto failWith = [&](DWORD code) {
    if (code == ERROR_WINHTTP_OPERATION_CANCELLED && request.stop.stop_requested()) {
      return fail(context + std::string(kGivenUpText));
    }
    DWORD why = x.secureFailure();
    if (why == 0 && code == ERROR_WINHTTP_SECURE_CHANNEL_ERROR) why = kTlsChannelError;
    if (why != 0 || code == ERROR_WINHTTP_SECURE_FAILURE)
      return fail(context + tlsFailureText(why) + presentedCertificate(x.request()));
    // The machine's proxy may have changed under a failed connection: look again next time.
    if (code == ERROR_WINHTTP_CANNOT_CONNECT || code == ERROR_WINHTTP_NAME_NOT_RESOLVED ||
        code == ERROR_WINHTTP_CONNECTION_ERROR || code == ERROR_WINHTTP_TIMEOUT) {
      impl_->proxies.forget();
    }
    return fail(context + errorText(code));
  };
  auto url = parseUrl(request.url);
  if (!url) return fail(url.error());
  if (remainingMs(deadline) <= 0) return fail(context + "timed out before the request was sent");

  if (request.stop.stop_requested()) return fail(context + std::string(kGivenUpText));
  ProxyChoice proxy = impl_->proxies.choose(request.url, deadline);
  impl_->watch.saw(proxy.use);
  DWORD sessionError = 0;
  lane.key = Impl::keyOf(proxy);
  lane.session = impl_->take(proxy, sessionError);
  if (!lane.session) return fail(context + "WinHTTP is not available: " + errorText(sessionError));
  if (DWORD e = x.open(lane.session, *url, request.method)) return failWith(e);
  if (DWORD e = configure(x.request(), proxy, deadline)) return failWith(e);

  // Headers and body in one call, so a small POST leaves in one go. Both are copies the
  // completion state owns: the caller may free its own as soon as send returns, even when a
  // cancelled request is still winding down.
  if (static_cast<DWORD>(request.body.size()) != request.body.size()) {
    return fail(context + "the request body is too large");
  }
  const std::wstring& headers = x.keepHeaders(headerBlock(request));
  std::string_view body = x.keepBody(request.body);
  DWORD bodySize = static_cast<DWORD>(body.size());
  Head head;
  // A proxy's 407 is answered once (answerProxyLogOn); a second 407 in a row ends the request.
  // A server may ask for a client certificate that it does not require (a reverse proxy often
  // does); WinHTTP then fails the step with ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED. The agent has
  // none: it says so and sends the request again, once, as libcurl goes on without one.
  bool answeredCertificateRequest = false;
  for (int round = 0;; ++round) {
    DWORD e = 0;
    for (;;) {
      e = x.step(
          [&] {
            return WinHttpSendRequest(
                x.request(), headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                static_cast<DWORD>(headers.size()),
                bodySize ? const_cast<char*>(body.data()) : WINHTTP_NO_REQUEST_DATA, bodySize,
                bodySize, x.context());
          },
          deadline);
      if (e == 0) {
        e = x.step([&] { return WinHttpReceiveResponse(x.request(), nullptr); }, deadline);
      }
      if (e != ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED || answeredCertificateRequest) break;
      answeredCertificateRequest = true;
      if (!WinHttpSetOption(x.request(), WINHTTP_OPTION_CLIENT_CERT_CONTEXT,
                            WINHTTP_NO_CLIENT_CERT_CONTEXT, 0)) {
        e = GetLastError();
        break;
      }
    }
    if (e != 0) return failWith(e);
    head = Head{};
    if (DWORD e = readHead(x.request(), head)) return failWith(e);
    if (head.status != 407 || proxy.use.address.empty()) break;
    if (round > 0) return fail(context + "the proxy refused the log-on (407)");
    if (DWORD e = answerProxyLogOn(x.request(), proxy); e == kNoLogOn) {
      return fail(context +
                  "the proxy asks for a log-on (407): give it as user:password@ in the proxy "
                  "address");
    } else if (e != 0) {
      return failWith(e);
    }
  }
  HttpResponse response;
  response.status = head.status;
  response.location = head.location;
  response.retryAfter = head.retryAfter;
  response.date = head.date;
  if (request.describeTls && url->scheme == "https") response.tls = describeTls(x.request());
  readBody(x, request, head, deadline, bodyLimit, context, response);
  // A request given up in its body is given up whole, as on POSIX.
  if (response.bodyError && request.stop.stop_requested()) {
    return fail(context + std::string(kGivenUpText));
  }
  return response;
}

ProxyUse HttpClient::proxyFor(std::string_view url, Deadline deadline) {
  return impl_->proxies.choose(url, deadline).use;
}

void HttpClient::watchProxy(std::function<void(const ProxyUse&)> listener) {
  impl_->watch.listen(std::move(listener));
}

}  // namespace ostrel::platform
