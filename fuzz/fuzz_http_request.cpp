// HTTP request reading: any bytes as a request head and body never crash the reader, every
// accepted head is bounded and re-reads to the same request, and a chunked body decodes to the
// same bytes (or the same refusal) whether it arrives at once or a byte at a time.
#include <cstdint>
#include <string>
#include <string_view>

#include "devserver/http_message.h"

using namespace ostrel::devserver;

namespace {

constexpr std::size_t kMaxHead = 4096;
constexpr std::size_t kLimit = 1024;

struct Outcome {
  bool done = false;
  int rejected = 0;
  std::string body;
  std::size_t used = 0;
};

Outcome decode(std::string_view input, std::size_t step) {
  ChunkedBody chunked(kLimit);
  Outcome out;
  std::string pending;
  for (std::size_t at = 0; at < input.size() && !chunked.done();) {
    std::size_t n = step == 0 ? input.size() - at : std::min(step, input.size() - at);
    pending.append(input.substr(at, n));
    at += n;
    auto used = chunked.feed(pending, out.body);
    if (!used) {
      out.rejected = used.error().status;
      return out;
    }
    if (*used > pending.size()) __builtin_trap();
    out.used += *used;
    pending.erase(0, *used);
  }
  out.done = chunked.done();
  if (out.body.size() > kLimit) __builtin_trap();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  auto end = findHeadEnd(bytes, kMaxHead);
  if (end && *end != 0) {
    if (*end > kMaxHead || !bytes.substr(0, *end).ends_with("\r\n\r\n")) __builtin_trap();
    auto req = parseRequestHead(bytes.substr(0, *end));
    if (req) {
      if (req->rawHead != bytes.substr(0, *end)) __builtin_trap();
      if (req->target !=
          req->path + (req->target.find('?') == std::string::npos ? "" : "?") + req->query) {
        __builtin_trap();
      }
      auto again = parseRequestHead(req->rawHead);
      if (!again || again->headers != req->headers || again->method != req->method) {
        __builtin_trap();
      }
      auto framing = bodyFraming(*req, kLimit);
      if (framing && framing->length > kLimit) __builtin_trap();
    } else if (req.error().status != 400) {
      __builtin_trap();
    }
  } else if (!end && end.error().status != 431) {
    __builtin_trap();
  }

  Outcome whole = decode(bytes, 0);
  Outcome bytewise = decode(bytes, 1);
  if (whole.done != bytewise.done || whole.rejected != bytewise.rejected) __builtin_trap();
  if (whole.rejected == 0 && (whole.body != bytewise.body || whole.used != bytewise.used)) {
    __builtin_trap();
  }
  return 0;
}
