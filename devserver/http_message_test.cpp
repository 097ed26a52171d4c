/*
 * Runs table-driven GoogleTest cases over the message rules. Each test lists inputs with the
 * expected result or refusal status and loops over them, streaming the case into any failure
 * message. decodeChunked feeds a chunked body in pieces the way a server's buffer would: bytes
 * that feed leaves unused stay in pending and are re-presented with the next piece. This lets one
 * table check that the result does not depend on how the bytes are split. The reply test compares
 * the exact bytes of heads and bodies.
 */
#include "devserver/http_message.h"

#include <gtest/gtest.h>

namespace ostrel::devserver {
namespace {

TEST(FindHeadEnd, CountsUpToTheBlankLineAndBoundsTheHead) {
  struct Case {
    std::string buffered;
    std::size_t maxHead;
    std::size_t end;  // 0: incomplete
    int rejected;     // 0: not refused
  };
  // "GET / HTTP/1.1\r\n\r\n" is 18 bytes: the blank line starts at 14 and the end is 14 + 4. The
  // 22-byte "A: b" case with maxHead 19 waits because 22 is not above 19 + 3; the 23-byte "A: bc"
  // case is refused.
  const Case cases[] = {
      {"", 64, 0, 0},
      {"GET / HTTP/1.1\r\n", 64, 0, 0},
      {"GET / HTTP/1.1\r\n\r\n", 64, 18, 0},
      {"GET / HTTP/1.1\r\n\r\nbody", 64, 18, 0},
      {"GET / HTTP/1.1\r\n\r\n", 18, 18, 0},        // exactly at the limit
      {"GET / HTTP/1.1\r\n\r\n", 17, 0, 431},       // one byte over
      {"GET / HTTP/1.1\r\nA: b\r\n", 19, 0, 0},     // could still end within 19 + 3
      {"GET / HTTP/1.1\r\nA: bc\r\n", 19, 0, 431},  // cannot any more
      {std::string(100, 'x'), 64, 0, 431},
  };
  for (const auto& c : cases) {
    auto end = findHeadEnd(c.buffered, c.maxHead);
    if (c.rejected != 0) {
      // ASSERT stops the test at a mismatched case, so error() is only read on a real failure.
      ASSERT_FALSE(end) << c.buffered;
      EXPECT_EQ(end.error().status, c.rejected) << c.buffered;
    } else {
      ASSERT_TRUE(end) << c.buffered;
      EXPECT_EQ(*end, c.end) << c.buffered;
    }
  }
}

TEST(ParseRequestHead, KeepsWhatWasSentAndRefusesMalformedHeads) {
  // This head combines a duplicated name in two letter cases, a value padded with blanks and a
  // tab, an empty value, and a percent escape that must stay undecoded in the query.
  auto req = parseRequestHead(
      "POST /api/v1/agent/poll?session_id=s%201&x HTTP/1.1\r\n"
      "Host: 127.0.0.1\r\nX-Dup: one\r\nx-dup:  two \t\r\nEmpty:\r\n\r\n");
  ASSERT_TRUE(req) << req.error().text;
  EXPECT_EQ(req->method, "POST");
  EXPECT_EQ(req->target, "/api/v1/agent/poll?session_id=s%201&x");
  EXPECT_EQ(req->path, "/api/v1/agent/poll");
  EXPECT_EQ(req->query, "session_id=s%201&x");
  EXPECT_EQ(req->version, "HTTP/1.1");
  // "x-dup" keeps its sent case, and "  two \t" is trimmed to "two".
  const Headers expected = {
      {"Host", "127.0.0.1"}, {"X-Dup", "one"}, {"x-dup", "two"}, {"Empty", ""}};
  EXPECT_EQ(req->headers, expected);
  EXPECT_EQ(req->headerValues("X-DUP"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(req->header("x-dup"), "one");
  EXPECT_EQ(req->headerCount("X-Dup"), 2u);
  EXPECT_EQ(req->header("absent"), "");
  EXPECT_TRUE(req->rawHead.ends_with("Empty:\r\n\r\n"));

  struct Case {
    std::string name;
    std::string head;
    std::string text;  // "": accepted
  };
  // "one word" has no space at all, while "no version" has only one, so the first and last spaces
  // coincide. "blank line inside" still holds an empty line after the final CRLFCRLF is stripped,
  // and that line has no colon. "no blank line" fails the terminator check.
  const Case cases[] = {
      {"no headers", "GET / HTTP/1.0\r\n\r\n", ""},
      {"a blank in the target kept", "GET /a b HTTP/1.1\r\n\r\n", ""},
      {"no version", "GET /\r\n\r\n", "malformed request line"},
      {"empty method", " / HTTP/1.1\r\n\r\n", "malformed request line"},
      {"one word", "GET\r\n\r\n", "malformed request line"},
      {"HTTP/2", "GET / HTTP/2\r\n\r\n", "unsupported HTTP version"},
      {"lower-case version", "GET / http/1.1\r\n\r\n", "unsupported HTTP version"},
      {"folded header", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", "malformed header line"},
      {"no colon", "GET / HTTP/1.1\r\nA b\r\n\r\n", "malformed header line"},
      {"no name", "GET / HTTP/1.1\r\n: b\r\n\r\n", "malformed header line"},
      {"blank line inside", "GET / HTTP/1.1\r\n\r\n\r\n\r\n", "malformed header line"},
      {"no blank line", "GET / HTTP/1.1\r\n", "malformed request head"},
  };
  for (const auto& c : cases) {
    auto parsed = parseRequestHead(c.head);
    if (c.text.empty()) {
      // The streamed message, with its error() call, is evaluated only when the expectation fails.
      EXPECT_TRUE(parsed) << c.name << ": " << parsed.error().text;
    } else {
      ASSERT_FALSE(parsed) << c.name;
      EXPECT_EQ(parsed.error().status, 400) << c.name;
      EXPECT_EQ(parsed.error().text, c.text) << c.name;
    }
  }
}

TEST(BodyFraming, ChoosesTheFramingAndRefusesBadOrLargeLengths) {
  using Kind = BodyFraming::Kind;
  // Defaults mean a short case such as {"no body", ""} expects no body, no length, keep-alive and
  // no 100-continue.
  struct Case {
    std::string name;
    std::string headers;
    std::string version = "HTTP/1.1";
    Kind kind = Kind::None;
    std::size_t length = 0;
    bool keepAlive = true;
    bool expectContinue = false;
    int rejected = 0;
  };
  // Every case uses limit 100. "huge" has 20 digits, beyond parseDecimal's 18, so it gets 400
  // rather than 413; "chunked wins" would otherwise be refused with 413 for 999.
  const Case cases[] = {
      {"no body", ""},
      {"length", "Content-Length: 10\r\n", "HTTP/1.1", Kind::Length, 10},
      {"zero length", "Content-Length: 0\r\n", "HTTP/1.1", Kind::None},
      {"at the limit", "Content-Length: 100\r\n", "HTTP/1.1", Kind::Length, 100},
      {"over the limit", "Content-Length: 101\r\n", "HTTP/1.1", Kind::None, 0, true, false, 413},
      {"repeated, equal", "Content-Length: 5\r\ncontent-length: 5\r\n", "HTTP/1.1", Kind::Length,
       5},
      {"repeated, different", "Content-Length: 5\r\nContent-Length: 6\r\n", "HTTP/1.1", Kind::None,
       0, true, false, 400},
      {"signed", "Content-Length: +5\r\n", "HTTP/1.1", Kind::None, 0, true, false, 400},
      {"not a number", "Content-Length: five\r\n", "HTTP/1.1", Kind::None, 0, true, false, 400},
      {"huge", "Content-Length: 99999999999999999999\r\n", "HTTP/1.1", Kind::None, 0, true, false,
       400},
      {"chunked wins over a length", "Content-Length: 999\r\nTransfer-Encoding: Chunked\r\n",
       "HTTP/1.1", Kind::Chunked},
      {"close", "Connection: Close\r\n", "HTTP/1.1", Kind::None, 0, false},
      {"1.0 closes", "", "HTTP/1.0", Kind::None, 0, false},
      {"1.0 keep-alive", "Connection: Keep-Alive\r\n", "HTTP/1.0", Kind::None, 0, true},
      {"100-continue", "Expect: 100-Continue\r\nContent-Length: 1\r\n", "HTTP/1.1", Kind::Length, 1,
       true, true},
  };
  for (const auto& c : cases) {
    // Each header line in the table already ends in CRLF, and the final "\r\n" adds the blank
    // line.
    auto req = parseRequestHead("POST / " + c.version + "\r\n" + c.headers + "\r\n");
    ASSERT_TRUE(req) << c.name;
    auto framing = bodyFraming(*req, 100);
    if (c.rejected != 0) {
      ASSERT_FALSE(framing) << c.name;
      EXPECT_EQ(framing.error().status, c.rejected) << c.name;
      continue;
    }
    ASSERT_TRUE(framing) << c.name << ": " << framing.error().text;
    EXPECT_EQ(framing->kind, c.kind) << c.name;
    EXPECT_EQ(framing->length, c.length) << c.name;
    EXPECT_EQ(framing->keepAlive, c.keepAlive) << c.name;
    EXPECT_EQ(framing->expectContinue, c.expectContinue) << c.name;
  }
}

// Feeds `input` in pieces of `step` bytes (0: all at once); the decoded body, or the refusal.
struct Decoded {
  bool done = false;
  std::string body;
  int rejected = 0;
  // Total bytes consumed over all feed calls.
  std::size_t used = 0;
};
Decoded decodeChunked(std::string_view input, std::size_t limit, std::size_t step) {
  ChunkedBody chunked(limit);
  Decoded out;
  // Bytes already fed but not yet consumed by feed; they stay at the front of the next call's
  // input.
  std::string pending;
  // The loop stops once done, so bytes after the final blank line stay unused.
  for (std::size_t at = 0; at < input.size() && !chunked.done();) {
    std::size_t n = step == 0 ? input.size() - at : std::min(step, input.size() - at);
    pending.append(input.substr(at, n));
    at += n;
    auto used = chunked.feed(pending, out.body);
    if (!used) {
      out.rejected = used.error().status;
      return out;
    }
    out.used += *used;
    // Erasing only what feed used keeps any unconsumed bytes for the next call.
    pending.erase(0, *used);
  }
  out.done = chunked.done();
  return out;
}

TEST(ChunkedBody, DecodesInAnyPiecesAndRefusesBadFraming) {
  struct Case {
    std::string name;
    std::string input;
    std::size_t limit;
    bool done;
    std::string body;
    int rejected;
  };
  // "incomplete" expects "hel" because data is appended as it arrives. "too many digits" uses
  // SIZE_MAX so that only parseHex refuses it. In "data not followed by CRLF", the DataEnd state
  // reads "XY".
  const Case cases[] = {
      {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", 100, true, "hello world", 0},
      {"extension and blanks", "5 ;name=value\r\nhello\r\n0\r\n\r\n", 100, true, "hello", 0},
      {"upper-case hex", "A\r\n0123456789\r\n0\r\n\r\n", 100, true, "0123456789", 0},
      {"trailers dropped", "1\r\nx\r\n0\r\nT: 1\r\nU: 2\r\n\r\n", 100, true, "x", 0},
      {"empty body", "0\r\n\r\n", 0, true, "", 0},
      {"incomplete", "5\r\nhel", 100, false, "hel", 0},
      {"at the limit", "3\r\nabc\r\n0\r\n\r\n", 3, true, "abc", 0},
      {"over the limit", "3\r\nabc\r\n1\r\nd\r\n0\r\n\r\n", 3, false, "abc", 413},
      {"not hex", "g\r\n", 100, false, "", 400},
      {"empty size", "\r\n", 100, false, "", 400},
      {"too many digits", "1000000000000000\r\n", SIZE_MAX, false, "", 400},
      {"bare line feed", "5\nhello\r\n", 100, false, "", 400},
      {"data not followed by CRLF", "5\r\nhelloXY0\r\n\r\n", 100, false, "hello", 400},
      {"size line too long", std::string(2000, '0') + "\r\n", 100, false, "", 400},
  };
  for (const auto& c : cases) {
    // Step 0 feeds everything at once; 1, 2 and 7 split size lines, data and the CRLF after each
    // chunk across calls.
    for (std::size_t step : {0, 1, 2, 7}) {
      Decoded d = decodeChunked(c.input, c.limit, step);
      EXPECT_EQ(d.done, c.done) << c.name << " step " << step;
      EXPECT_EQ(d.rejected, c.rejected) << c.name << " step " << step;
      if (c.rejected == 0) {
        EXPECT_EQ(d.body, c.body) << c.name << " step " << step;
      }
    }
  }
  // Bytes after the final blank line are the next request's: left unused.
  Decoded d = decodeChunked("1\r\nx\r\n0\r\n\r\nGET / HTTP/1.1\r\n", 100, 0);
  EXPECT_TRUE(d.done);
  // "1\r\nx\r\n0\r\n\r\n" is 3 + 3 + 3 + 2 = 11 bytes.
  EXPECT_EQ(d.used, 11u);
}

TEST(Reply, HeadAndBodyFollowTheStatusMethodAndFaults) {
  HttpReply ok = HttpReply::text(200, "hello");
  ok.headers.emplace_back("Content-Type", "text/plain");
  // Content-Length comes before the reply's own headers, which keep their order.
  EXPECT_EQ(replyHead(ok, false),
            "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\n");
  EXPECT_EQ(replyHead(ok, true),
            "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_EQ(replyBody(ok, "GET"), "hello");
  EXPECT_EQ(replyBody(ok, "HEAD"), "");

  HttpReply none = HttpReply::text(204, "ignored");
  // For 204, the head has no Content-Length and the body is dropped even though text set one.
  EXPECT_EQ(replyHead(none, false), "HTTP/1.1 204 No Content\r\n\r\n");
  EXPECT_EQ(replyBody(none, "GET"), "");

  HttpReply cut = HttpReply::text(200, "0123456789");
  cut.fault = HttpReply::Fault::Truncate;
  cut.sendBytes = 4;
  // Truncate announces all 10 bytes but sends only 4.
  EXPECT_EQ(replyHead(cut, false), "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
  EXPECT_EQ(replyBody(cut, "GET"), "0123");
  cut.sendBytes = 50;
  EXPECT_EQ(replyBody(cut, "GET"), "0123456789");

  // A redirect has an empty body, so it announces Content-Length 0.
  EXPECT_EQ(replyHead(HttpReply::redirect(307, "/next"), false),
            "HTTP/1.1 307 Temporary Redirect\r\nContent-Length: 0\r\nLocation: /next\r\n\r\n");
  // 23 is the 22 characters of the text plus the appended newline.
  EXPECT_EQ(rejectionAnswer({413, "request body too large"}),
            "HTTP/1.1 413 Content Too Large\r\nContent-Length: 23\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
            "request body too large\n");
}

}  // namespace
}  // namespace ostrel::devserver
