// SPDX-License-Identifier: MIT
// progs::Http1Parser: requests and responses give the same events however
// the bytes are split, pipelined requests wait behind a pause, and
// malformed or oversized input is refused.
#include "progs_http1.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Writes every event as a line, so that two runs compare as strings.
class Recorder : public progs::Http1Handler {
 public:
  // Makes every finished message pause the parser, so the caller has to resume it before the next
  // one.
  bool pause = false;
  // Makes on_head tell the parser that no body follows, whatever the headers say.
  bool skip_body = false;
  std::string log;
  std::string body;

  // Writes the gathered body as one line, or nothing when it is empty. It is also called before an
  // error or end-of-input line, so that a partial body still shows in the log.
  void flush_body() {
    if (!body.empty()) log += "body " + body + "|\n";
    body.clear();
  }

  int on_head(progs::Http1Message &m) override {
    // An empty method marks a response, which is logged by its status instead.
    log += "head " + (m.method.empty() ? std::to_string(m.status) : m.method + " " + m.target);
    log += " 1." + std::to_string(m.version_minor);
    for (const auto &[n, v] : m.headers) log += " [" + n + "=" + v + "]";
    if (m.content_length) log += " cl=" + std::to_string(*m.content_length);
    if (m.chunked) log += " chunked";
    log += m.keep_alive ? " keep\n" : " close\n";
    return skip_body ? progs::Http1Parser::kSkipBody : 0;
  }
  int on_body(std::span<const uint8_t> data) override {
    // Pieces are merged: how the body is cut depends on the input's splits.
    body.append(reinterpret_cast<const char *>(data.data()), data.size());
    return 0;
  }
  int on_message_complete(progs::Http1Message &m) override {
    flush_body();
    log += "end";
    for (const auto &[n, v] : m.headers) {
      // m.headers can hold the head's fields here as well, so only the one trailer name used by
      // the tests is picked out.
      if (n == "x-trailer") log += " trailer=" + v;
    }
    log += "\n";
    return pause ? progs::Http1Parser::kPause : 0;
  }
};

// Feeds pieces (cut at the given offsets), resuming after every pause.
std::string run(progs::Http1Parser::Kind kind, const std::string &in, std::vector<size_t> cuts,
                bool pause, bool finish = false) {
  Recorder rec;
  rec.pause = pause;
  progs::Http1Parser p(kind, &rec);
  // The end of the input is the last cut, so the tail is fed too. Ten bytes with a cut at 4 go in
  // as 4 and then 6; with no cuts everything goes in at once.
  cuts.push_back(in.size());
  size_t at = 0;
  std::string pending;
  for (size_t cut : cuts) {
    pending += in.substr(at, cut - at);
    at = cut;
    while (!pending.empty()) {
      // feed() returns how many bytes it used, which can be fewer than it was given. The rest
      // stays in pending and is offered again, together with the next piece if need be.
      ptrdiff_t n = p.feed(std::span<const uint8_t>(
          reinterpret_cast<const uint8_t *>(pending.data()), pending.size()));
      if (n < 0) {
        rec.flush_body();
        return rec.log + "error " + p.error() + "\n";
      }
      pending.erase(0, static_cast<size_t>(n));
      // After a pause the remaining bytes are fed again right away, before the next piece is
      // added.
      if (p.paused()) {
        rec.log += "(paused)\n";
        p.resume();
        continue;
      }
      // Nothing used and no pause: the parser needs more input, and trying again with the same
      // bytes would loop forever.
      if (n == 0) break;
    }
  }
  if (finish) {
    // Signals the end of the connection. This completes a body that runs until the close, but is
    // an error in the middle of a body with a known length.
    int r = p.finish();
    rec.flush_body();
    rec.log += r == 0 ? "finished\n" : "cut short\n";
  }
  return rec.log;
}

// Four requests back to back, covering spaces around a header value, a fixed-length body, chunks
// of 3 and 2 bytes with an extension and a trailer, and an HTTP/1.0 request that closes by
// default.
const std::string kPipelined =
    "GET /a?x=1 HTTP/1.1\r\nHost: example.org\r\nAccept-Encoding:  gzip \r\n\r\n"
    "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"
    "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
    "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nX-Trailer: t1\r\n\r\n"
    "GET /last HTTP/1.0\r\n\r\n";

TEST(Http1ParserTest, PipelinedRequestsWholeAndSplitAtEveryPoint) {
  using K = progs::Http1Parser::Kind;
  // The unsplit run is checked against the literal text first and then serves as the reference for
  // every split.
  const std::string whole = run(K::kRequest, kPipelined, {}, true);
  EXPECT_EQ(whole,
            "head GET /a?x=1 1.1 [host=example.org] [accept-encoding=gzip] keep\n"
            "end\n(paused)\n"
            "head POST /echo 1.1 [host=h] [content-length=5] cl=5 keep\n"
            "body hello|\nend\n(paused)\n"
            "head POST /up 1.1 [host=h] [transfer-encoding=chunked] chunked keep\n"
            "body abcde|\nend trailer=t1\n(paused)\n"
            "head GET /last 1.0 close\nend\n(paused)\n");
  for (size_t i = 1; i < kPipelined.size(); ++i) {
    // One cut at each offset puts a boundary inside every token, line ending and chunk in turn.
    ASSERT_EQ(run(K::kRequest, kPipelined, {i}, true), whole) << "split at " << i;
  }
  std::vector<size_t> bytes;
  // Cutting at every offset feeds the input one byte at a time.
  for (size_t i = 1; i < kPipelined.size(); ++i) bytes.push_back(i);
  EXPECT_EQ(run(K::kRequest, kPipelined, bytes, true), whole);
  // Without pausing the same events arrive, back to back.
  std::string unpaused = whole;
  // The marker with its newline is 9 characters long.
  for (size_t at; (at = unpaused.find("(paused)\n")) != std::string::npos;) unpaused.erase(at, 9);
  EXPECT_EQ(run(K::kRequest, kPipelined, {}, false), unpaused);
}

TEST(Http1ParserTest, ResponsesWithLengthChunkedAndCloseDelimitedBodies) {
  using K = progs::Http1Parser::Kind;
  // The third response has neither a length nor chunks, so its body ends only when the input does.
  // That is why these runs pass finish as true.
  const std::string in =
      "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"
      "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n"
      "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end";
  const std::string whole = run(K::kResponse, in, {}, false, true);
  EXPECT_EQ(whole,
            "head 200 1.1 [content-length=3] cl=3 keep\nbody abc|\nend\n"
            "head 404 1.1 [transfer-encoding=chunked] chunked keep\nbody z|\nend\n"
            "head 200 1.1 [connection=close] close\nbody until the end|\nend\nfinished\n");
  for (size_t i = 1; i < in.size(); ++i) {
    ASSERT_EQ(run(K::kResponse, in, {i}, false, true), whole) << "split at " << i;
  }
  // A length-delimited body cut short by the close is reported as such.
  EXPECT_EQ(run(K::kResponse, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", {}, false, true),
            "head 200 1.1 [content-length=9] cl=9 keep\nbody abc|\ncut short\n");
}

TEST(Http1ParserTest, ResponseToHeadHasNoBody) {
  Recorder rec;
  rec.skip_body = true;
  progs::Http1Parser p(progs::Http1Parser::Kind::kResponse, &rec);
  // The first head announces 100 bytes that never come. If the parser waited for them, it would
  // swallow the 204 response as body instead of reporting a second head.
  std::string in = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n";
  // Both responses must be used up by a single call, with nothing left over.
  ASSERT_EQ(p.feed(std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(in.data()),
                                            in.size())),
            static_cast<ptrdiff_t>(in.size()));
  EXPECT_EQ(rec.log,
            "head 200 1.1 [content-length=100] cl=100 keep\nend\nhead 204 1.1 keep\nend\n");
}

TEST(Http1ParserTest, MalformedAndOversizedInputIsRefused) {
  using K = progs::Http1Parser::Kind;
  struct Case {
    const char *name;
    std::string in;
    const char *error;
  };
  // The explicit length of 5 keeps the final zero byte of the binary case. The 101 short fields
  // add up to less than 1000 bytes, so that case meets the limit on the number of fields and not
  // the one on size.
  const std::vector<Case> cases = {
      {"binary", std::string("\x16\x03\x01\x02\x00", 5), "invalid HTTP method"},
      {"bad version", "GET / HTTP/x.1\r\n\r\n", "invalid HTTP version"},
      {"bad chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "invalid character in chunk size header"},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       "unexpected content-length header"},
      {"huge head", "GET / HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n",
       "header section too large"},
      {"many fields", "GET / HTTP/1.1\r\n" + [] {
         std::string s;
         for (int i = 0; i < 101; ++i) s += "X" + std::to_string(i) + ": v\r\n";
         return s;
       }() + "\r\n",
       "too many header fields"},
  };
  for (const Case &c : cases) {
    // The input is never finished, so the error has to come from feeding the bytes and not from
    // their end.
    std::string log = run(K::kRequest, c.in, {}, false);
    // Searches within the log, because events can come before the error: the bad chunk size is met
    // only after its head has been reported.
    EXPECT_NE(log.find(std::string("error ") + c.error), std::string::npos)
        << c.name << ": " << log;
  }
}

}  // namespace
