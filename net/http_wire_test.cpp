// Request heads, body framing, chunked decoding and queries, as read from
// hostile peers.
#include "net/http_wire.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillet::net {
namespace {

TEST(RequestHead, ReadsAWellFormedHead) {
  auto head =
      parseRequestHead("POST /a%20b/c?x=1&y=a+b HTTP/1.1\r\nHost: 127.0.0.1:9\r\nX-Token:  t \r\nx-token: u\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->method, "POST");
  // The %20 escape is decoded in the path, while the query keeps '+' until parseQuery turns it
  // into a space.
  EXPECT_EQ(head->path, "/a b/c");
  EXPECT_EQ(head->query, "x=1&y=a+b");
  // X-Token and x-token become one lowered name; header() returns the first value, trimmed of its
  // surrounding blanks.
  EXPECT_EQ(head->header("x-token"), "t");
  EXPECT_EQ(head->headerCount("x-token"), 2u);
  // HTTP/1.1 without a Connection header stays open.
  EXPECT_TRUE(head->keepAlive());
  auto query = parseQuery(head->query);
  EXPECT_EQ(query.find("y")->second, "a b");

  auto old = parseRequestHead("GET / HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(old);
  EXPECT_FALSE(old->keepAlive());
  // close wins over keep-alive in the same list, whatever its case.
  EXPECT_FALSE(parseRequestHead("GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, Close\r\n\r\n")->keepAlive());
}

TEST(RequestHead, RefusesMalformedHeads) {
  const std::string host = "Host: h\r\n";
  for (std::string text : {
           // The first element is an explicit std::string so that the braced list has one element
           // type, matching the concatenated entries.
           std::string("GET / HTTP/1.1\r\n\r\n"),                    // no Host
           "GET / HTTP/1.1\r\n" + host + host + "\r\n",              // two
           "GET / HTTP/2.0\r\n" + host + "\r\n",                     // version
           "GET  / HTTP/1.1\r\n" + host + "\r\n",                    // double blank
           "GET http://x/ HTTP/1.1\r\n" + host + "\r\n",             // absolute form
           "G(T / HTTP/1.1\r\n" + host + "\r\n",                     // method not a token
           "GET /%zz HTTP/1.1\r\n" + host + "\r\n",                  // bad escape
           "GET /%00 HTTP/1.1\r\n" + host + "\r\n",                  // NUL in the path
           "GET /\x7f HTTP/1.1\r\n" + host + "\r\n",                 // control in the target
           "GET / HTTP/1.1\r\n" + host + "Bad Name: x\r\n\r\n",      // blank in a name
           "GET / HTTP/1.1\r\n" + host + "Name : x\r\n\r\n",         // blank before the colon
           "GET / HTTP/1.1\r\n" + host + "A: x\r\n folded\r\n\r\n",  // folded line
           "GET / HTTP/1.1\r\n" + host + "A: x\ny\r\n\r\n",          // bare LF
           "GET / HTTP/1.1\r\n" + host + "A: x\x01\r\n\r\n",         // control in a value
           "GET / HTTP/1.1\r\n" + host + "NoColon\r\n\r\n",          // no colon
           "GET / HTTP/1.1\r\n" + host,                              // no end
       }) {
    // Streaming the text makes a failure show which case was accepted.
    EXPECT_FALSE(parseRequestHead(text)) << text;
  }
  std::string many = "GET / HTTP/1.1\r\n" + host;
  // Host plus 100 lines makes 101 headers, one over kMaxHeaderCount.
  for (int i = 0; i < 100; ++i) many += "A: b\r\n";
  EXPECT_FALSE(parseRequestHead(many + "\r\n"));
}

TEST(RequestHead, FramingRefusesWhatCouldBeSmuggled) {
  // Each case holds the extra header lines, the expected status, and the kind and length expected
  // when accepted; the 20-digit length passes the 18-digit limit and "gzip, chunked" is two
  // codings, hence 501.
  struct Case {
    std::string headers;
    int status;  // 0: accepted
    BodyFraming::Kind kind;
    std::uint64_t length;
  } cases[] = {
      {"", 0, BodyFraming::None, 0},
      {"Content-Length: 12\r\n", 0, BodyFraming::Length, 12},
      {"Content-Length: 12\r\nContent-Length: 12\r\n", 0, BodyFraming::Length, 12},
      {"Transfer-Encoding: Chunked\r\n", 0, BodyFraming::Chunked, 0},
      {"Content-Length: 12\r\nContent-Length: 13\r\n", 400, {}, 0},
      {"Content-Length: -1\r\n", 400, {}, 0},
      {"Content-Length: 1 2\r\n", 400, {}, 0},
      {"Content-Length: 99999999999999999999\r\n", 400, {}, 0},
      {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", 400, {}, 0},
      {"Transfer-Encoding: gzip, chunked\r\n", 501, {}, 0},
      {"Transfer-Encoding: identity\r\n", 501, {}, 0},
  };
  for (const Case& c : cases) {
    // Each case is wrapped in a valid HTTP/1.1 head, so only the framing headers vary.
    auto head = parseRequestHead("POST / HTTP/1.1\r\nHost: h\r\n" + c.headers + "\r\n");
    ASSERT_TRUE(head) << c.headers;
    FramingResult f = bodyFraming(*head);
    EXPECT_EQ(f.status, c.status) << c.headers;
    // Exactly one of framing and status is filled for every case.
    EXPECT_EQ(f.framing.has_value(), c.status == 0) << c.headers;
    if (f.framing) {
      EXPECT_EQ(f.framing->kind, c.kind) << c.headers;
      EXPECT_EQ(f.framing->length, c.length) << c.headers;
    }
  }
}

// Feeds `input` in pieces of `step` bytes.
ChunkedDecoder::Status decode(const std::string& input, std::size_t cap, std::size_t step, std::string& body,
                              std::size_t& leftover) {
  // Unconsumed bytes stay in pending and are offered again with the next piece; feeding stops at
  // the first status other than NeedMore.
  ChunkedDecoder d(cap);
  std::string pending;
  ChunkedDecoder::Status s = ChunkedDecoder::Status::NeedMore;
  for (std::size_t i = 0; i < input.size() && s == ChunkedDecoder::Status::NeedMore; i += step) {
    pending += input.substr(i, step);
    std::size_t used = 0;
    s = d.feed(pending, body, used);
    pending.erase(0, used);
  }
  // leftover counts the bytes the decoder left unread, which after Done is what follows the body.
  leftover = pending.size();
  return s;
}

TEST(ChunkedBody, DecodesInAnyPiecesAndStopsAtTheCap) {
  // The one-byte chunk is a space, so the three chunks join into "hello world!"; the extension and
  // the trailer line are dropped.
  const std::string body = "5;ext=1\r\nhello\r\n1\r\n \r\n6\r\nworld!\r\n0\r\nTrailer: x\r\n\r\nNEXT";
  for (std::size_t step : {1u, 2u, 7u, 1000u}) {
    std::string out;
    std::size_t left = 0;
    EXPECT_EQ(decode(body, 64, step, out, left), ChunkedDecoder::Status::Done) << step;
    EXPECT_EQ(out, "hello world!") << step;
    // Only the single large piece holds all of "NEXT" when Done is reached; smaller steps stop
    // feeding before the rest arrives.
    if (step == 1000) {
      EXPECT_EQ(left, 4u);  // the next request stays unread
    }
  }
  std::string out;
  std::size_t left = 0;
  // 12 bytes fit a cap of 12; 13 do not, and the chunk that would pass the
  // cap is refused at its size line, before its data.
  EXPECT_EQ(decode(body, 12, 1000, out, left), ChunkedDecoder::Status::Done);
  out.clear();
  // 5 bytes fit under 12, but the 8-byte chunk would make 13, so it is refused at its size line
  // and out holds only "hello".
  EXPECT_EQ(decode("5\r\nhello\r\n8\r\n", 12, 1000, out, left), ChunkedDecoder::Status::TooLarge);
  EXPECT_EQ(out, "hello");
  out.clear();
  // Sixteen hex digits hit the digit limit, so this is Malformed rather than TooLarge.
  EXPECT_EQ(decode("ffffffffffffffff\r\n", 1 << 20, 1000, out, left), ChunkedDecoder::Status::Malformed);
  // Eleven digits parse, but the size is far above the 1 MiB cap.
  EXPECT_EQ(decode("fffffffffff\r\n", 1 << 20, 1000, out, left), ChunkedDecoder::Status::TooLarge);
  // In order: a non-hex size, an empty size line, data not followed by CRLF, a bare LF, junk after
  // the size, a size line over 1024 bytes, and a trailer line over 1024 bytes.
  for (const std::string& bad :
       std::vector<std::string>{"x\r\n", "\r\n", "5\r\nhelloX\r\n", "5\nhello\r\n", "5 junk\r\nhello\r\n",
                                std::string(2000, '0') + "\r\n", "0\r\n" + std::string(9000, 'a') + "\r\n"}) {
    out.clear();
    EXPECT_EQ(decode(bad, 1 << 20, 1000, out, left), ChunkedDecoder::Status::Malformed) << bad.substr(0, 20);
  }
}

}  // namespace
}  // namespace quillet::net
