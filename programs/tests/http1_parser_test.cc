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
  // Makes on_message_complete ask for a pause, so the parser stops behind each message until
  // resume().
  bool pause = false;
  // Makes on_head declare the message bodiless, whatever its Content-Length says.
  bool skip_body = false;
  std::string log;
  std::string body;

  // Turns the collected pieces into one log line. An empty body leaves no line. Besides the end of
  // a message, run() calls this on an error and after finish(), so that the part of a body that
  // did arrive shows up in the log.
  void flush_body() {
    if (!body.empty()) log += "body " + body + "|\n";
    body.clear();
  }

  // Logs one line per head, such as "head POST /echo 1.1 [host=h] [content-length=5] cl=5 keep".
  // An empty method marks a response, which shows its status instead of method and target.
  int on_head(progs::Http1Message &m) override {
    log += "head " + (m.method.empty() ? std::to_string(m.status) : m.method + " " + m.target);
    log += " 1." + std::to_string(m.version_minor);
    for (const auto &[n, v] : m.headers) log += " [" + n + "=" + v + "]";
    // The length is optional, so a missing one logs nothing while a length of zero would log
    // "cl=0".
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
    // The body has to be logged before "end", and emptied before the next message adds to it.
    flush_body();
    log += "end";
    // Trailer fields are in the same header list by now, although on_head could not see them yet.
    // Names are compared in lower case because the parser delivers them that way: X-Trailer
    // arrives as x-trailer.
    for (const auto &[n, v] : m.headers) {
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
  // The end of the input is the last cut, so an empty list feeds everything at once. Cuts must be
  // ascending and within the input, or the unsigned subtraction below would wrap around.
  cuts.push_back(in.size());
  size_t at = 0;
  std::string pending;
  for (size_t cut : cuts) {
    // Bytes the parser has not consumed stay in front of the next piece, as in a connection's
    // input buffer.
    pending += in.substr(at, cut - at);
    at = cut;
    while (!pending.empty()) {
      ptrdiff_t n = p.feed(std::span<const uint8_t>(
          reinterpret_cast<const uint8_t *>(pending.data()), pending.size()));
      // A negative result is an error and ends the run. What was received of the body is logged
      // first, in the place where it arrived.
      if (n < 0) {
        rec.flush_body();
        return rec.log + "error " + p.error() + "\n";
      }
      // Consumed bytes go before the pause is looked at, since feeding them again after resume()
      // would parse them twice.
      pending.erase(0, static_cast<size_t>(n));
      // This comes before the test for zero, so that a pause is resumed even if the call consumed
      // nothing. The remaining bytes are then fed again at once, without waiting for the next cut.
      if (p.paused()) {
        rec.log += "(paused)\n";
        p.resume();
        continue;
      }
      // Nothing consumed and no pause means that the parser needs more input. Feeding the same
      // bytes again would loop forever.
      if (n == 0) break;
    }
  }
  // finish() tells the parser that the peer has closed. That completes a body delimited by the
  // close, but is an error in the middle of a body with a known length. The flush afterwards shows
  // the partial body in the second case.
  if (finish) {
    int r = p.finish();
    rec.flush_body();
    rec.log += r == 0 ? "finished\n" : "cut short\n";
  }
  return rec.log;
}

// Four requests back to back, each ending in a different way: no body, a body of 5 bytes, chunks
// of 3 and 2 bytes with an extension and a trailer, and an HTTP/1.0 request, which without
// keep-alive is logged as "close". The spaces around gzip have to be trimmed.
const std::string kPipelined =
    "GET /a?x=1 HTTP/1.1\r\nHost: example.org\r\nAccept-Encoding:  gzip \r\n\r\n"
    "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"
    "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
    "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nX-Trailer: t1\r\n\r\n"
    "GET /last HTTP/1.0\r\n\r\n";

TEST(Http1ParserTest, PipelinedRequestsWholeAndSplitAtEveryPoint) {
  using K = progs::Http1Parser::Kind;
  // The run in one piece is checked against the literal text first, and then serves as the
  // reference for every split run.
  const std::string whole = run(K::kRequest, kPipelined, {}, true);
  EXPECT_EQ(whole,
            "head GET /a?x=1 1.1 [host=example.org] [accept-encoding=gzip] keep\n"
            "end\n(paused)\n"
            "head POST /echo 1.1 [host=h] [content-length=5] cl=5 keep\n"
            "body hello|\nend\n(paused)\n"
            "head POST /up 1.1 [host=h] [transfer-encoding=chunked] chunked keep\n"
            "body abcde|\nend trailer=t1\n(paused)\n"
            "head GET /last 1.0 close\nend\n(paused)\n");
  // One cut at each inner offset, so each token, CRLF and chunk boundary gets split once. ASSERT
  // stops at the first bad offset instead of reporting hundreds.
  for (size_t i = 1; i < kPipelined.size(); ++i) {
    ASSERT_EQ(run(K::kRequest, kPipelined, {i}, true), whole) << "split at " << i;
  }
  // All the cuts together: the parser gets one new byte at a time.
  std::vector<size_t> bytes;
  for (size_t i = 1; i < kPipelined.size(); ++i) bytes.push_back(i);
  EXPECT_EQ(run(K::kRequest, kPipelined, bytes, true), whole);
  // Without pausing the same events arrive, back to back.
  std::string unpaused = whole;
  // Nine is the length of "(paused)" with its newline. The loop removes every such line and leaves
  // the rest of the log as it was.
  for (size_t at; (at = unpaused.find("(paused)\n")) != std::string::npos;) unpaused.erase(at, 9);
  EXPECT_EQ(run(K::kRequest, kPipelined, {}, false), unpaused);
}

TEST(Http1ParserTest, ResponsesWithLengthChunkedAndCloseDelimitedBodies) {
  using K = progs::Http1Parser::Kind;
  // The third response has neither a length nor chunks, so its body runs until finish() and it has
  // to come last.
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
  // The parser cannot tell from the bytes that this answers a HEAD request, so the handler says
  // so. Otherwise the 100 announced bytes would swallow the second response as body.
  rec.skip_body = true;
  progs::Http1Parser p(progs::Http1Parser::Kind::kResponse, &rec);
  std::string in = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n";
  // A single call must consume both responses, as nothing here asks for a pause.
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
  // The binary case passes its length because it ends in a NUL byte, which would otherwise end the
  // string early. The last two cases exceed the limits on the size of the head and on the number
  // of fields.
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
         // 101 fields with different names, X0 to X100, each short enough that their number and
         // not their size is what gets refused.
         std::string s;
         for (int i = 0; i < 101; ++i) s += "X" + std::to_string(i) + ": v\r\n";
         return s;
       }() + "\r\n",
       "too many header fields"},
  };
  for (const Case &c : cases) {
    std::string log = run(K::kRequest, c.in, {}, false);
    // Only a part of the log is searched for, because a head may precede the error: the bad chunk
    // size is found after the head has been delivered.
    EXPECT_NE(log.find(std::string("error ") + c.error), std::string::npos)
        << c.name << ": " << log;
  }
}

// Every message HTTP/1.1 says a recipient must refuse (or that two
// recipients could frame differently), refused whole and byte by byte.
TEST(Http1ParserTest, StrictRejectionsTable) {
  using K = progs::Http1Parser::Kind;
  struct Case {
    const char *name;
    K kind;
    std::string in;
    const char *error;
  };
  // Put into most of the requests below so that the defect named by the case is the only thing
  // unusual about them.
  const std::string h = "Host: h\r\n";
  // Some errors show up one token later than the defect. Two spaces after GET leave an empty
  // target, and in "/a b" the text after the second space is read as the version. Two numbers are
  // chosen to overflow 64 bits: twenty nines as a length, and the hexadecimal chunk size of 1 with
  // sixteen zeros, which is 2^64. Repeated Transfer-Encoding fields count as one list, so chunked
  // twice is refused like "chunked, chunked", though requests and responses word the error
  // differently.
  const std::vector<Case> cases = {
      {"space before colon", K::kRequest,
       "POST / HTTP/1.1\r\n" + h + "Content-Length : 5\r\n\r\nhello", "whitespace before colon"},
      {"tab before colon", K::kRequest,
       "POST / HTTP/1.1\r\n" + h + "Transfer-Encoding\t: chunked\r\n\r\n0\r\n\r\n",
       "whitespace before colon"},
      {"obs-fold", K::kRequest, "GET / HTTP/1.1\r\n" + h + "X-A: 1\r\n  continued\r\n\r\n",
       "obsolete line folding"},
      {"first field folded", K::kRequest, "GET / HTTP/1.1\r\n Host: h\r\n\r\n",
       "obsolete line folding"},
      {"no colon", K::kRequest, "GET / HTTP/1.1\r\n" + h + "NoColon\r\n\r\n",
       "invalid header field"},
      {"bad name", K::kRequest, "GET / HTTP/1.1\r\n" + h + "X(y): 1\r\n\r\n",
       "invalid header field name"},
      {"empty name", K::kRequest, "GET / HTTP/1.1\r\n" + h + ": 1\r\n\r\n",
       "invalid header field name"},
      {"CR in value", K::kRequest, "GET / HTTP/1.1\r\n" + h + "X: a\rb\r\n\r\n",
       "invalid character in header value"},
      {"NUL in value", K::kRequest, "GET / HTTP/1.1\r\n" + h + std::string("X: a\0b\r\n\r\n", 11),
       "invalid character in header value"},
      {"DEL in value", K::kRequest, "GET / HTTP/1.1\r\n" + h + "X: a\x7f\r\n\r\n",
       "invalid character in header value"},
      {"bare LF", K::kRequest, "GET / HTTP/1.1\n" + h + "\r\n", "line not ended by CRLF"},
      {"bare LF field", K::kRequest, "GET / HTTP/1.1\r\nHost: h\n\r\n", "line not ended by CRLF"},
      {"two spaces", K::kRequest, "GET  / HTTP/1.1\r\n" + h + "\r\n", "invalid request target"},
      {"space in target", K::kRequest, "GET /a b HTTP/1.1\r\n" + h + "\r\n",
       "invalid HTTP version"},
      {"version", K::kRequest, "GET / HTTP/1.10\r\n" + h + "\r\n", "invalid HTTP version"},
      {"TE gzip", K::kRequest, "POST / HTTP/1.1\r\n" + h + "Transfer-Encoding: gzip\r\n\r\n",
       "transfer-encoding must end with chunked"},
      {"TE chunked, gzip", K::kRequest,
       "POST / HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked, gzip\r\n\r\n",
       "transfer-encoding must end with chunked"},
      {"TE identity, chunked", K::kRequest,
       "POST / HTTP/1.1\r\n" + h + "Transfer-Encoding: identity, chunked\r\n\r\n0\r\n\r\n",
       "unsupported transfer coding"},
      {"TE twice", K::kRequest,
       "POST / HTTP/1.1\r\n" + h +
           "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "transfer-encoding must end with chunked"},
      {"TE and CL", K::kRequest,
       "POST / HTTP/1.1\r\n" + h + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       "content-length with transfer-encoding"},
      {"TE in 1.0", K::kRequest, "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
       "transfer-encoding in an HTTP/1.0 request"},
      {"CL list differs", K::kRequest, "POST / HTTP/1.1\r\n" + h + "Content-Length: 1, 2\r\n\r\n",
       "unexpected content-length header"},
      {"CL sign", K::kRequest, "POST / HTTP/1.1\r\n" + h + "Content-Length: +5\r\n\r\n",
       "invalid content-length header"},
      {"CL huge", K::kRequest,
       "POST / HTTP/1.1\r\n" + h + "Content-Length: 99999999999999999999\r\n\r\n",
       "invalid content-length header"},
      {"chunk without CRLF", K::kRequest,
       "POST / HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcXX0\r\n\r\n",
       "chunk data not followed by CRLF"},
      {"chunk LF only", K::kRequest,
       "POST / HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\n0\r\n\r\n",
       "chunk data not followed by CRLF"},
      {"chunk size junk", K::kRequest,
       "POST / HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n3x\r\nabc\r\n0\r\n\r\n",
       "invalid character in chunk size header"},
      {"chunk size huge", K::kRequest,
       "POST / HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n10000000000000000\r\n",
       "chunk size too large"},
      {"chunk ext CR", K::kRequest,
       "POST / HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n1;a\rb\r\nz\r\n0\r\n\r\n",
       "invalid character in chunk size header"},
      {"trailer fold", K::kRequest,
       "POST / HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n0\r\nX: 1\r\n 2\r\n\r\n",
       "obsolete line folding"},
      {"reason with control byte", K::kResponse, "HTTP/1.1 200 O\x01K\r\n\r\n",
       "invalid character in reason phrase"},
      {"status junk", K::kResponse, "HTTP/1.1 2x0 OK\r\n\r\n", "invalid HTTP status line"},
      {"not HTTP", K::kResponse, "SSH-2.0-x\r\n", "invalid HTTP status line"},
      {"response chunked twice", K::kResponse,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n",
       "chunked applied more than once or not last"},
  };
  for (const Case &c : cases) {
    std::string whole = run(c.kind, c.in, {}, false);
    EXPECT_NE(whole.find(std::string("error ") + c.error), std::string::npos)
        << c.name << ": " << whole;
    std::vector<size_t> bytes;
    for (size_t i = 1; i < c.in.size(); ++i) bytes.push_back(i);
    // The whole log has to match, not just the error, so the head and body events delivered before
    // the refusal must not depend on the splits either.
    EXPECT_EQ(run(c.kind, c.in, bytes, false), whole) << c.name;
  }
}

// What is allowed, however odd it looks.
TEST(Http1ParserTest, AcceptedVariantsTable) {
  using K = progs::Http1Parser::Kind;
  struct Case {
    const char *name;
    K kind;
    std::string in;
    const char *log;
  };
  // Header values are logged as received, with only the outer blanks and tabs removed, while their
  // meaning ignores case: CHUNKED still sets chunked and Close still closes. Equal lengths, in a
  // list or in repeated fields, count as one. The chunk size A is hexadecimal, hence ten digits of
  // body. A 100, a 204 and a 304 end with their head, even if the 304 states a length of 5.
  const std::vector<Case> cases = {
      {"empty lines before", K::kRequest, "\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n",
       "head GET / 1.1 [host=h] keep\nend\n"},
      {"same length twice", K::kRequest,
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2, 2\r\nContent-Length: 2\r\n\r\nab",
       "head POST / 1.1 [host=h] [content-length=2, 2] [content-length=2] cl=2 keep\n"
       "body ab|\nend\n"},
      {"chunked in capitals", K::kRequest,
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: CHUNKED\r\n\r\nA ; x=\"y\"\r\n0123456789\r\n0\r\n\r\n",
       "head POST / 1.1 [host=h] [transfer-encoding=CHUNKED] chunked keep\nbody 0123456789|\nend\n"},
      {"tab and obs-text", K::kRequest, "GET / HTTP/1.1\r\nHost: h\r\nX:\ta\tb\xe9\t\r\n\r\n",
       "head GET / 1.1 [host=h] [x=a\tb\xe9] keep\nend\n"},
      {"close and keep-alive", K::kRequest,
       "GET / HTTP/1.1\r\nHost: h\r\nConnection: foo, Close\r\n\r\n",
       "head GET / 1.1 [host=h] [connection=foo, Close] close\nend\n"},
      {"1.0 keep-alive", K::kRequest, "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "head GET / 1.0 [connection=keep-alive] keep\nend\n"},
      {"status without reason", K::kResponse, "HTTP/1.1 204\r\n\r\n", "head 204 1.1 keep\nend\n"},
      {"interim then final", K::kResponse,
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx",
       "head 100 1.1 keep\nend\nhead 200 1.1 [content-length=1] cl=1 keep\nbody x|\nend\n"},
      {"304 with length", K::kResponse, "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n",
       "head 304 1.1 [content-length=5] cl=5 keep\nend\n"},
  };
  for (const Case &c : cases) {
    // Unlike the rejections, the complete log is compared here, so an extra event would fail the
    // case too.
    EXPECT_EQ(run(c.kind, c.in, {}, false), c.log) << c.name;
    std::vector<size_t> bytes;
    for (size_t i = 1; i < c.in.size(); ++i) bytes.push_back(i);
    EXPECT_EQ(run(c.kind, c.in, bytes, false), c.log) << c.name;
  }
}

// A reader whose buffer is full pauses from a body piece; the parser stops
// right after that piece and goes on where it stopped.  reset() starts over.
TEST(Http1ParserTest, BodyPiecePausesAndResetStartsOver) {
  struct Pauser : progs::Http1Handler {
    std::string body;
    int ends = 0;
    int on_head(progs::Http1Message &) override { return 0; }
    int on_body(std::span<const uint8_t> d) override {
      body.append(reinterpret_cast<const char *>(d.data()), d.size());
      // Asks for a pause after each piece of body, although the piece itself has been taken and
      // must not be delivered again.
      return progs::Http1Parser::kPause;
    }
    int on_message_complete(progs::Http1Message &) override {
      ++ends;
      return 0;
    }
  } h;
  progs::Http1Parser p(progs::Http1Parser::Kind::kResponse, &h);
  const std::string in =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
  size_t at = 0;
  int rounds = 0;
  // The limit of ten rounds turns a parser that makes no progress into a failed check instead of
  // an endless loop.
  while (at < in.size() && rounds++ < 10) {
    ptrdiff_t n = p.feed(std::span<const uint8_t>(
        reinterpret_cast<const uint8_t *>(in.data() + at), in.size() - at));
    ASSERT_GE(n, 0) << p.error();
    // After a pause n is less than what was offered; the next round starts at the first byte not
    // consumed.
    at += static_cast<size_t>(n);
    if (p.paused()) p.resume();
  }
  EXPECT_EQ(at, in.size());
  // Both chunks, complete and in order: no byte was lost or repeated across the pauses.
  EXPECT_EQ(h.body, "abcde");
  EXPECT_EQ(h.ends, 1);
  EXPECT_GE(rounds, 2);  // it did stop after the first piece
  // A half-parsed message, then reset: the next bytes are a new message.
  std::string half = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc";
  // Three of ten body bytes arrive and on_body asks for a pause, so the parser is both inside a
  // message and paused when reset() is called.
  p.feed(std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(half.data()), half.size()));
  p.reset();
  EXPECT_FALSE(p.in_message());
  std::string next = "HTTP/1.1 204 No Content\r\n\r\n";
  // No resume() comes before this call, so consuming everything also shows that reset() cleared
  // the pause.
  EXPECT_EQ(p.feed(std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(next.data()),
                                            next.size())),
            static_cast<ptrdiff_t>(next.size()));
  // One end from the chunked response and one from the 204. The abandoned message never counts as
  // complete.
  EXPECT_EQ(h.ends, 2);
}

}  // namespace
