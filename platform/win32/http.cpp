// The HTTP client on WinHTTP. One session handle serves every request (WinHTTP pools the
// connections of a session per server); each request gets its own connect and request handles.
// WinHTTP never follows redirects, keeps no cookies and never logs on with the machine's
// credentials here; certificates are checked against the system store with nothing relaxed.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "base/url.h"
#include "platform/http.h"

namespace ostrel::platform {
namespace {

// See the POSIX client: unwanted bodies up to this size are read so the connection is reused.
constexpr std::size_t kDrainLimit = 64 * 1024;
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
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

// The text of a WinHTTP or system error code.
std::string errorText(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "the server name could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "cannot connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "the connection was reset or closed";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "invalid answer from the server";
    case ERROR_WINHTTP_SECURE_FAILURE: return "TLS failure: the server's certificate was refused";
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return "TLS failure: the server's certificate is not issued by a trusted authority";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return "TLS failure: the server's certificate is for another name";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return "TLS failure: the server's certificate has expired or is not yet valid";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "unsupported URL scheme";
    case ERROR_WINHTTP_INVALID_URL: return "invalid URL";
    default: break;
  }
  wchar_t* buffer = nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                FORMAT_MESSAGE_FROM_SYSTEM;
  HMODULE module = nullptr;
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
    module = GetModuleHandleW(L"winhttp.dll");
    if (module) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  }
  DWORD n = FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0,
                           nullptr);
  std::string text;
  if (n > 0 && buffer) {
    std::wstring_view w(buffer, n);
    while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ' ||
                          w.back() == L'.')) {
      w.remove_suffix(1);
    }
    text = narrow(w);
  }
  if (buffer) LocalFree(buffer);
  if (text.empty()) text = "WinHTTP error " + std::to_string(code);
  return text;
}

class Handle {
 public:
  Handle() = default;
  explicit Handle(HINTERNET h) : h_(h) {}
  ~Handle() {
    if (h_) WinHttpCloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HINTERNET h_ = nullptr;
};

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

int remainingMs(Deadline deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                           std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 0x7fffffff));
}

// Bounds every blocking step by what is left of the deadline.
bool setTimeouts(HINTERNET request, Deadline deadline) {
  int ms = remainingMs(deadline);
  if (ms <= 0) return false;
  return WinHttpSetTimeouts(request, ms, ms, ms, ms) != FALSE;
}

}  // namespace

struct HttpClient::Impl {
  HINTERNET session = nullptr;
  ~Impl() {
    if (session) WinHttpCloseHandle(session);
  }
};

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {
  // No user agent at the session: the caller's User-Agent header is the only one that goes out.
  HINTERNET s = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, 0);
  if (!s) return;
  impl_->session = s;
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(s, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  // Older systems lack these two; the client then works without them.
  DWORD decompress = WINHTTP_DECOMPRESSION_FLAG_GZIP | WINHTTP_DECOMPRESSION_FLAG_DEFLATE;
  WinHttpSetOption(s, WINHTTP_OPTION_DECOMPRESSION, &decompress, sizeof decompress);
  DWORD http2 = WINHTTP_PROTOCOL_FLAG_HTTP2;
  WinHttpSetOption(s, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &http2, sizeof http2);
}

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::send(const HttpRequest& request, Deadline deadline,
                                      std::size_t bodyLimit) {
  std::string context = methodWord(request.method) + " \"" + request.url + "\": ";
  auto failWith = [&](DWORD code) { return fail(context + errorText(code)); };
  if (!impl_->session) return fail(context + "WinHTTP is not available");
  auto url = parseUrl(request.url);
  if (!url) return fail(url.error());
  if (remainingMs(deadline) <= 0) return fail(context + "timed out before the request was sent");

  Handle connect(WinHttpConnect(impl_->session, widen(url->host).c_str(),
                                static_cast<INTERNET_PORT>(url->effectivePort()), 0));
  if (!connect) return failWith(GetLastError());
  std::string object = url->path.empty() ? "/" : url->path;
  if (url->hasQuery) object += "?" + url->query;
  DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
  if (url->scheme == "https") flags |= WINHTTP_FLAG_SECURE;
  // No accept types: no Accept header.
  Handle req(WinHttpOpenRequest(connect.get(), widen(request.method).c_str(),
                                widen(object).c_str(), nullptr, WINHTTP_NO_REFERER,
                                WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
  if (!req) return failWith(GetLastError());

  DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
  WinHttpSetOption(req.get(), WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
  DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
  WinHttpSetOption(req.get(), WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon);
  std::string proxy = proxyForUrl(request.url);
  if (!proxy.empty()) {
    std::wstring proxyName = widen(proxy);
    WINHTTP_PROXY_INFO info{};
    info.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    info.lpszProxy = proxyName.data();
    if (!WinHttpSetOption(req.get(), WINHTTP_OPTION_PROXY, &info, sizeof info)) {
      return failWith(GetLastError());
    }
  }

  std::wstring headers;
  for (const auto& [name, value] : request.headers) {
    headers += widen(name) + L": " + widen(value) + L"\r\n";
  }
  if (!setTimeouts(req.get(), deadline)) return fail(context + errorText(ERROR_WINHTTP_TIMEOUT));
  // Headers and body in one call, so a small POST leaves in one go.
  DWORD bodySize = static_cast<DWORD>(request.body.size());
  if (!WinHttpSendRequest(req.get(), headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                          static_cast<DWORD>(headers.size()),
                          bodySize ? const_cast<char*>(request.body.data()) : WINHTTP_NO_REQUEST_DATA,
                          bodySize, bodySize, 0)) {
    return failWith(GetLastError());
  }
  if (!setTimeouts(req.get(), deadline)) return fail(context + errorText(ERROR_WINHTTP_TIMEOUT));
  if (!WinHttpReceiveResponse(req.get(), nullptr)) return failWith(GetLastError());

  HttpResponse response;
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(req.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return failWith(GetLastError());
  }
  response.status = static_cast<int>(status);
  size = 0;
  WinHttpQueryHeaders(req.get(), WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, nullptr,
                      &size, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() == ERROR_INSUFFICIENT_BUFFER && size > 0) {
    std::wstring location(size / sizeof(wchar_t) + 1, L'\0');
    if (WinHttpQueryHeaders(req.get(), WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX,
                            location.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
      location.resize(size / sizeof(wchar_t));
      response.location = narrow(location);
    }
  }

  // The announced length of a body sent as is, to tell a body cut short from a whole one (the
  // stream may simply end early). Unknown (-1) when compressed or not announced.
  long long announced = -1;
  {
    DWORD length = 0;
    DWORD lengthSize = sizeof length;
    DWORD encodingSize = 0;
    WinHttpQueryHeaders(req.get(), WINHTTP_QUERY_CONTENT_ENCODING, WINHTTP_HEADER_NAME_BY_INDEX,
                        nullptr, &encodingSize, WINHTTP_NO_HEADER_INDEX);
    bool encoded = GetLastError() == ERROR_INSUFFICIENT_BUFFER;
    if (!encoded &&
        WinHttpQueryHeaders(req.get(), WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER,
                            WINHTTP_HEADER_NAME_BY_INDEX, &length, &lengthSize,
                            WINHTTP_NO_HEADER_INDEX)) {
      announced = length;
    }
  }

  bool unwanted = (request.discardSuccessBody && response.status / 100 == 2) ||
                  (isRedirectStatus(response.status) && !response.location.empty());
  std::size_t keep = unwanted ? 0 : bodyLimit;
  std::size_t drainLimit = unwanted || bodyLimit == 0 ? kDrainLimit : 0;
  std::size_t drained = 0;
  std::string scratch;
  auto bodyFailed = [&](DWORD code) {
    response.bodyError = Error{context + errorText(code ? code : ERROR_WINHTTP_TIMEOUT)};
  };
  for (;;) {
    std::size_t wanted = response.body.size() < keep ? keep - response.body.size()
                         : drained < drainLimit      ? drainLimit - drained + 1
                                                     : 0;
    if (wanted == 0) break;  // the limit: the rest is neither read nor waited for
    // Wait for data with the receive time-out set to what is left, then read only what is
    // there, so that no single call can outlast the deadline.
    DWORD available = 0;
    if (!setTimeouts(req.get(), deadline)) {
      bodyFailed(ERROR_WINHTTP_TIMEOUT);
      break;
    }
    if (!WinHttpQueryDataAvailable(req.get(), &available)) {
      bodyFailed(GetLastError());
      break;
    }
    if (available == 0) {
      std::size_t seen = response.body.size() + drained;
      if (announced >= 0 && seen < static_cast<std::size_t>(announced)) {
        response.bodyError = Error{context + "the connection closed before the whole body (" +
                                   std::to_string(announced) + " bytes) arrived"};
      }
      break;  // the end of the body
    }
    DWORD want = static_cast<DWORD>(std::min<std::size_t>({wanted, available, kReadBlock}));
    char* into;
    bool keeping = response.body.size() < keep;
    if (keeping) {
      std::size_t at = response.body.size();
      response.body.resize(at + want);
      into = response.body.data() + at;
    } else {
      scratch.resize(want);
      into = scratch.data();
    }
    DWORD got = 0;
    bool ok = WinHttpReadData(req.get(), into, want, &got) != FALSE;
    DWORD code = ok ? 0 : GetLastError();
    if (keeping) {
      response.body.resize(response.body.size() - want + got);
    } else {
      drained += got;
    }
    if (!ok) {
      bodyFailed(code);
      break;
    }
  }
  return response;
}

}  // namespace ostrel::platform
