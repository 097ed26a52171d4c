/*
 * Implements the HTTP/1.1 request-reading and answer-writing rules on plain strings and never
 * touches a socket. findHeadEnd finds the blank line in buffered bytes, and parseRequestHead
 * splits that head into a request line and headers. bodyFraming then reads Connection, Expect,
 * Transfer-Encoding and Content-Length from the parsed headers. ChunkedBody::feed is a resumable
 * state machine that decodes a chunked body across any number of calls, keeping partial lines in
 * its members. replyHead, replyBody and rejectionAnswer turn an HttpReply into the bytes to send,
 * and every refusal is built through reject() as a Rejection.
 */
#include "devserver/http_message.h"

#include <algorithm>

namespace ostrel::devserver {
namespace {

// Caps the buffered size line, CRLF included; only State::Size checks it.
constexpr std::size_t kMaxSizeLine = 1024;
// Caps the sum of all trailer lines, including their CRLFs and the final empty line, counted in
// trailerBytes_.
constexpr std::size_t kMaxTrailers = 64 * 1024;

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Finds the needle anywhere in the value, so "Keep-Alive, Close" matches "close" at offset 12;
// every start position is compared in turn.
bool containsIgnoringCase(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    if (equalsIgnoringCase(haystack.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

// Strips only spaces and tabs from both ends, not CR or LF.
std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A non-negative decimal without sign or blanks, at most 18 digits (so it cannot overflow).
bool parseDecimal(std::string_view s, std::size_t& out) {
  // The value must be digits only, so "+5" or " 5" are refused while leading zeros pass ("007"
  // gives 7).
  if (s.empty() || s.size() > 18) return false;
  std::size_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::size_t>(c - '0');
  }
  out = v;
  return true;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hexadecimal, at most 15 digits (so it cannot overflow).
bool parseHex(std::string_view s, std::size_t& out) {
  // A 16-digit size line such as "1000000000000000" is refused here, whatever the body limit.
  if (s.empty() || s.size() > 15) return false;
  std::size_t v = 0;
  for (char c : s) {
    int d = hexDigit(c);
    if (d < 0) return false;
    v = v * 16 + static_cast<std::size_t>(d);
  }
  out = v;
  return true;
}

// Wraps the Rejection as a failure so any function returning Parsed<T> can return it directly.
Failure<Rejection> reject(int status, std::string text) {
  return fail(Rejection{status, std::move(text)});
}

// Unlisted codes fall back to "Status", so 304 goes out as "HTTP/1.1 304 Status".
const char* reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// 1xx, 204 and 304 get neither a Content-Length header nor body bytes, in both replyHead and
// replyBody.
bool statusHasBody(int status) { return status >= 200 && status != 204 && status != 304; }

}  // namespace

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // The size check comes first, so the three-iterator std::equal never reads past the end of b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerAscii(x) == lowerAscii(y);
         });
}

std::vector<std::string> HttpRequest::headerValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (equalsIgnoringCase(k, name)) out.push_back(v);
  }
  return out;
}

// An absent header and one sent with an empty value both give "".
std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalsIgnoringCase(k, name)) return v;
  }
  return {};
}

std::size_t HttpRequest::headerCount(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(headers.begin(), headers.end(), [&](const auto& h) {
    return equalsIgnoringCase(h.first, name);
  }));
}

HttpReply HttpReply::text(int status, std::string body) {
  HttpReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

HttpReply HttpReply::redirect(int status, std::string location) {
  HttpReply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

Parsed<std::size_t> findHeadEnd(std::string_view buffered, std::size_t maxHead) {
  std::size_t end = buffered.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    // Three more bytes could still complete the blank line inside the limit.
    if (buffered.size() > maxHead + 3) return reject(431, "request head too large");
    // Zero cannot be confused with a real end, because a complete head has at least the 4 bytes of
    // CRLFCRLF.
    return std::size_t{0};
  }
  // end + 4 is the head length including the blank line: an 18-byte head passes with maxHead 18
  // and is refused with 17.
  if (end + 4 > maxHead) return reject(431, "request head too large");
  return end + 4;
}

Parsed<HttpRequest> parseRequestHead(std::string_view head) {
  HttpRequest req;
  // Copied before the terminator is stripped, so rawHead keeps the blank line.
  req.rawHead = std::string(head);
  if (!head.ends_with("\r\n\r\n")) return reject(400, "malformed request head");
  // With the final CRLFCRLF removed, the last header line has no CRLF, and the header loop treats
  // the segment ending at npos as the last line.
  head.remove_suffix(4);
  std::size_t eol = head.find("\r\n");
  std::string_view requestLine = head.substr(0, eol);
  // The first space ends the method and the last begins the version, so the target may contain
  // spaces ("GET /a b HTTP/1.1" gives target "/a b"); sp2 == sp1 means there is only one space.
  std::size_t sp1 = requestLine.find(' ');
  std::size_t sp2 = requestLine.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1 || sp1 == 0) {
    return reject(400, "malformed request line");
  }
  req.method = std::string(requestLine.substr(0, sp1));
  req.target = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
  req.version = std::string(requestLine.substr(sp2 + 1));
  // The comparison is exact and case-sensitive, so "http/1.1" is refused.
  if (req.version != "HTTP/1.1" && req.version != "HTTP/1.0") {
    return reject(400, "unsupported HTTP version");
  }
  std::size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  // The absolute form ("GET https://host:port/path", as some clients send inside a proxy's
  // tunnel) names the same path.
  if (req.path.starts_with("https://") || req.path.starts_with("http://")) {
    std::size_t slash = req.path.find('/', req.path.find("://") + 3);
    req.path = slash == std::string::npos ? "/" : req.path.substr(slash);
  }
  req.query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  // eol from the request line seeds the loop; inside, npos marks the last header line, which is
  // still processed before the loop ends. An empty line inside the head has no colon and is
  // refused.
  while (eol != std::string_view::npos) {
    eol = rest.find("\r\n");
    std::string_view line = rest.substr(0, eol);
    if (eol != std::string_view::npos) rest.remove_prefix(eol + 2);
    std::size_t colon = line.find(':');
    // A line starting with a blank is a folded continuation, which is refused rather than joined.
    if (colon == std::string_view::npos || colon == 0 || line.front() == ' ' ||
        line.front() == '\t') {
      return reject(400, "malformed header line");
    }
    // The name is kept as sent, including any blanks before the colon; only the value is trimmed.
    req.headers.emplace_back(std::string(line.substr(0, colon)),
                             std::string(trimOws(line.substr(colon + 1))));
  }
  return req;
}

Parsed<BodyFraming> bodyFraming(const HttpRequest& req, std::size_t limit) {
  BodyFraming framing;
  // Connection values then override this default in order: "close" clears it, and "keep-alive"
  // sets it only for HTTP/1.0, winning when one value holds both.
  framing.keepAlive = req.version == "HTTP/1.1";
  for (const auto& v : req.headerValues("Connection")) {
    if (containsIgnoringCase(v, "close")) framing.keepAlive = false;
    if (containsIgnoringCase(v, "keep-alive") && req.version == "HTTP/1.0") {
      framing.keepAlive = true;
    }
  }
  // Only the first Expect header is read, and it must be exactly that token apart from letter
  // case.
  framing.expectContinue = equalsIgnoringCase(req.header("Expect"), "100-continue");
  for (const auto& v : req.headerValues("Transfer-Encoding")) {
    if (containsIgnoringCase(v, "chunked")) framing.kind = BodyFraming::Kind::Chunked;
  }
  // Returning here skips Content-Length entirely, so a chunked request with "Content-Length: 999"
  // is neither checked nor refused with 413.
  if (framing.kind == BodyFraming::Kind::Chunked) return framing;
  auto lengths = req.headerValues("Content-Length");
  if (lengths.empty()) return framing;
  bool valid = parseDecimal(lengths.front(), framing.length);
  // Repeats must match the first value byte for byte, so "5" and "05" are refused even though they
  // parse to the same number.
  for (const auto& l : lengths) valid = valid && l == lengths.front();
  if (!valid) return reject(400, "malformed Content-Length");
  if (framing.length > limit) return reject(413, "request body too large");
  // A zero length leaves Kind::None, so no body is read.
  if (framing.length > 0) framing.kind = BodyFraming::Kind::Length;
  return framing;
}

Parsed<std::size_t> ChunkedBody::feed(std::string_view in, std::string& body) {
  // Bytes not counted in the returned value must be presented again at the front of the next
  // call's input.
  std::size_t used = 0;
  // Stopping at Done leaves any bytes after the final empty line unused for the next request.
  while (used < in.size() && state_ != State::Done) {
    std::string_view rest = in.substr(used);
    switch (state_) {
      case State::Size:
      case State::Trailer: {
        std::size_t lf = rest.find('\n');
        std::string_view part = rest.substr(0, lf == std::string_view::npos ? rest.size() : lf + 1);
        // The line up to and including LF accumulates in line_, so a size or trailer line split
        // across calls is joined here.
        line_.append(part);
        used += part.size();
        if (state_ == State::Trailer) {
          trailerBytes_ += part.size();
          if (trailerBytes_ > kMaxTrailers) return reject(400, "chunked trailers too large");
        } else if (line_.size() > kMaxSizeLine) {
          return reject(400, "malformed chunked request body");
        }
        // With no LF yet, everything has been used, so the while loop ends and the partial line
        // waits in line_.
        if (lf == std::string_view::npos) break;
        // A bare LF without CR before it is refused.
        if (!line_.ends_with("\r\n")) return reject(400, "malformed chunked request body");
        std::string_view text(line_);
        text.remove_suffix(2);
        if (state_ == State::Trailer) {
          // Trailer contents are dropped; only the empty line that ends them changes the state.
          if (text.empty()) state_ = State::Done;
          line_.clear();
          break;
        }
        std::size_t size = 0;
        // A chunk extension after ';' is cut off and blanks around the digits are trimmed, so "5
        // ;name=value" reads as 5.
        if (!parseHex(trimOws(text.substr(0, text.find(';'))), size)) {
          return reject(400, "malformed chunked request body");
        }
        line_.clear();
        // Written as a subtraction so decoded_ + size cannot overflow; decoded_ never exceeds
        // limit_. With limit 3, after "3\r\nabc" a size of 1 exceeds 3 - 3 = 0 and is refused.
        if (size > limit_ - decoded_) return reject(413, "request body too large");
        remaining_ = size;
        // Size 0 is the last chunk; the trailer state also consumes the final empty line.
        state_ = size == 0 ? State::Trailer : State::Data;
        break;
      }
      case State::Data: {
        std::size_t n = std::min(remaining_, rest.size());
        body.append(rest.substr(0, n));
        decoded_ += n;
        remaining_ -= n;
        used += n;
        if (remaining_ == 0) state_ = State::DataEnd;
        break;
      }
      case State::DataEnd: {
        // The CRLF after a chunk's data, which may arrive a byte at a time.
        line_.push_back(rest.front());
        used += 1;
        if (line_.size() == 2) {
          if (line_ != "\r\n") return reject(400, "malformed chunked request body");
          line_.clear();
          state_ = State::Size;
        }
        break;
      }
      case State::Done:
        break;
    }
  }
  return used;
}

std::string replyHead(const HttpReply& reply, bool close) {
  std::string out =
      "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) + "\r\n";
  // For a Truncate fault this still announces the full body size, while replyBody sends fewer
  // bytes.
  if (statusHasBody(reply.status)) {
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  }
  for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
  // Only the close argument controls this header; reply.close is not read here.
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

std::string_view replyBody(const HttpReply& reply, std::string_view method) {
  if (method == "HEAD" || !statusHasBody(reply.status)) return {};
  // The view points into reply.body, so the reply must outlive the returned view.
  std::string_view body(reply.body);
  if (reply.fault == HttpReply::Fault::Truncate) {
    // std::min clamps an oversized sendBytes: 50 of a 10-byte body sends all 10.
    body = body.substr(0, std::min(reply.sendBytes, body.size()));
  }
  return body;
}

std::string rejectionAnswer(const Rejection& rejection) {
  // The added newline is counted in Content-Length: "request body too large\n" is 23 bytes.
  HttpReply reply = HttpReply::text(rejection.status, rejection.text + "\n");
  reply.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  return replyHead(reply, true) + reply.body;
}

}  // namespace ostrel::devserver
