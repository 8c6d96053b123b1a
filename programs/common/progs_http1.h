// SPDX-License-Identifier: MIT
// HTTP/1.x message parsing for the programs: our own parser, strict where
// HTTP/1.1 says a recipient must refuse a message, since a front end or a
// proxy that reads a message differently from the component behind or in
// front of it lets one request be smuggled inside another.
//
// Http1Parser turns a byte stream into messages: a head (method and target,
// or status and reason, version, headers with lower-case names), body
// pieces with the chunked transfer coding already removed, and the end of
// each message.  It owns no socket; feed() takes whatever bytes have
// arrived, split anywhere, and gives the same events for any split.  It
// parses requests (a server) and responses (a client, or a proxy's backend
// side).
//
// Refused (feed() returns -1 and error() says why; the connection cannot
// be reused): a line not ended by CRLF; a request line or status line out
// of shape; a field name that is not a token, whitespace between a field
// name and its colon, a line folded onto the previous one (obs-fold); a
// control character other than HTAB in a field value or reason phrase;
// Transfer-Encoding in an HTTP/1.0 request, with Content-Length, with
// chunked more than once or not last (requests: any coding but chunked);
// Content-Length that is not a decimal or differs between its values; a
// chunk size that is not hexadecimal or too large, chunk data not followed
// by CRLF, a chunk extension or trailer field with control characters.
//
// Pipelining: the handler may return Http1Parser::kPause from
// on_message_complete, so that the next message is not parsed until the
// caller has answered this one; feed() then returns how much it consumed
// (the rest stays with the caller) and resume() lets the next feed() go on.
#ifndef QUILEX_PROGS_HTTP1_H
#define QUILEX_PROGS_HTTP1_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace progs {

// Whether s is a token as HTTP defines it (a method, a field name, a
// transfer coding): one or more of the letters, digits and
// !#$%&'*+-.^_`|~.
bool is_token(std::string_view s);
// Whether s may be a field value, a reason phrase or a chunk extension:
// visible bytes, SP, HTAB and obs-text, but no other control byte (CR, LF,
// NUL, DEL...), on which recipients disagree.
bool is_field_text(std::string_view s);

// One header field; names are lower-cased, values as sent (without the
// surrounding whitespace), repeated names kept in order.
using Http1Header = std::pair<std::string, std::string>;

struct Http1Message {
  // Requests: "GET", "POST", ...; the request target as sent.
  std::string method;
  std::string target;
  // Responses: the status code and reason phrase.
  int status = 0;
  std::string reason;
  int version_major = 1;
  int version_minor = 1;
  std::vector<Http1Header> headers;
  // The content-length header's value, or nullopt (also for chunked bodies).
  std::optional<uint64_t> content_length;
  bool chunked = false;
  // Whether the connection may carry another message after this one
  // (HTTP/1.1 without "connection: close", or HTTP/1.0 with keep-alive).
  bool keep_alive = true;
  // A request that announced "Upgrade" with "Connection: upgrade" (for
  // example a WebSocket or SPDY upgrade), a CONNECT, or a 101 response: the
  // bytes after the message belong to the new protocol.
  bool upgrade = false;

  // The first value of a header, or nullopt.
  std::optional<std::string_view> header(std::string_view lower_name) const;
  // How many times a header appears.
  size_t header_count(std::string_view lower_name) const;
};

class Http1Handler {
 public:
  virtual ~Http1Handler() = default;
  // The head is complete.  Return 0 to go on, or Http1Parser::kFail to stop
  // parsing with an error.  For a response to HEAD, return
  // Http1Parser::kSkipBody so that no body is expected.
  virtual int on_head(Http1Message &message) = 0;
  // A piece of the body (chunk framing removed).  0, kPause (no more is
  // parsed until resume(); a reader whose buffer is full) or kFail.
  virtual int on_body(std::span<const uint8_t> data) = 0;
  // Trailer fields of a chunked body arrive in message.headers before
  // on_message_complete.  Return 0, kPause or kFail.
  virtual int on_message_complete(Http1Message &message) = 0;
};

class Http1Parser {
 public:
  enum class Kind { kRequest, kResponse };
  static constexpr int kFail = -1;
  static constexpr int kSkipBody = 1;
  static constexpr int kPause = 2;

  struct Limits {
    size_t max_head_bytes = 64 * 1024;  // request line, headers, trailers
    size_t max_headers = 100;
  };

  // The handler must outlive the parser.
  Http1Parser(Kind kind, Http1Handler *handler, Limits limits);
  Http1Parser(Kind kind, Http1Handler *handler) : Http1Parser(kind, handler, Limits()) {}
  ~Http1Parser();
  Http1Parser(const Http1Parser &) = delete;
  Http1Parser &operator=(const Http1Parser &) = delete;
  bool ok() const { return true; }

  // Parses what it can of data.  Returns the number of bytes consumed: all
  // of them, or fewer when a handler paused (see resume) or an upgrade
  // message ended (the rest is the new protocol's, and the parser takes no
  // more), or -1 on a malformed message (error() says why; the connection
  // cannot be reused, and every later feed() fails too).
  ptrdiff_t feed(std::span<const uint8_t> data);
  // Tells the parser that the peer closed: a response delimited by the close
  // is complete then.  -1 when a message was cut short.
  int finish();
  // Undoes a pause; the next feed() goes on where it stopped.
  void resume();
  // Forgets everything: the next byte starts a message (a connection
  // reused for another exchange, or after an upgrade or failure).
  void reset();
  bool paused() const { return paused_; }
  // True between the first byte of a message and its end.
  bool in_message() const { return in_message_; }
  const std::string &error() const { return error_; }

 private:
  enum class State {
    kStart,         // before a message (requests: empty lines skipped)
    kHead,          // field lines up to the empty line
    kBody,          // remaining_ bytes of a length-delimited body
    kChunkSize,     // a chunk-size line
    kChunkData,     // remaining_ bytes of chunk data
    kChunkDataEnd,  // the CRLF after chunk data (crlf_ bytes of it seen)
    kTrailers,      // trailer field lines up to the empty line
    kUntilClose,    // a response body delimited by the connection's end
    kUpgraded,      // the bytes that follow are another protocol's
    kFailed,
  };

  ptrdiff_t fail(const char *why);
  // Adds bytes up to and including a LF to line_; true when the line is
  // complete (then *line is it without its CRLF).  limit bounds line_.
  bool take_line(std::span<const uint8_t> data, size_t *at, size_t limit, std::string_view *line,
                 const char **err);
  const char *start_line(std::string_view line);
  // What a start line begins with, judged before its end arrives (a TLS
  // handshake on a plain port is refused at once).
  const char *partial_start_line(std::string_view begun) const;
  const char *field_line(std::string_view line);
  const char *head_complete();
  const char *chunk_size_line(std::string_view line);
  // The message is over: tells the handler.  false when it failed.
  bool message_complete();

  Kind kind_;
  Http1Handler *handler_;
  Limits limits_;
  State state_ = State::kStart;
  Http1Message message_;
  std::string line_;
  uint64_t remaining_ = 0;
  int crlf_ = 0;
  bool in_message_ = false;
  bool paused_ = false;
  size_t head_bytes_ = 0;
  std::string error_;
};

}  // namespace progs

#endif  // QUILEX_PROGS_HTTP1_H
