// SPDX-License-Identifier: MIT
// HTTP/1.x message parsing for the programs, over the http_parser library
// (Node's original parser, packaged by Debian as libhttp-parser-dev).
//
// Http1Parser turns a byte stream into messages: a head (method and target,
// or status, version, headers with lower-case names), body pieces with the
// chunked transfer coding already removed, and the end of each message.  It
// owns no socket; feed() takes whatever bytes have arrived, split anywhere.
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

struct http_parser;

namespace progs {

// One header field; names are lower-cased, values as sent (without the
// surrounding whitespace), repeated names kept in order.
using Http1Header = std::pair<std::string, std::string>;

struct Http1Message {
  // Requests: "GET", "POST", ...; the request target as sent.
  std::string method;
  std::string target;
  // Responses: the status code (reason phrase not kept).
  int status = 0;
  int version_major = 1;
  int version_minor = 1;
  std::vector<Http1Header> headers;
  // The content-length header's value, or nullopt (also for chunked bodies).
  std::optional<uint64_t> content_length;
  bool chunked = false;
  // Whether the connection may carry another message after this one
  // (HTTP/1.1 without "connection: close", or HTTP/1.0 with keep-alive).
  bool keep_alive = true;
  // A request that announced "Upgrade" (for example a WebSocket or SPDY
  // upgrade); the bytes after its head belong to the new protocol.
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
  // A piece of the body (chunk framing removed).  0 or kFail.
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
  bool ok() const { return parser_ != nullptr; }

  // Parses what it can of data.  Returns the number of bytes consumed: all
  // of them, or fewer when a handler paused (see resume) or an upgrade
  // request's head ended (the rest is the new protocol's), or -1 on a
  // malformed message (error() says why; the connection cannot be reused).
  ptrdiff_t feed(std::span<const uint8_t> data);
  // Tells the parser that the peer closed: a response delimited by the close
  // is complete then.  -1 when a message was cut short.
  int finish();
  // Undoes a pause; the next feed() goes on with the following message.
  void resume();
  bool paused() const { return paused_; }
  // True between the first byte of a message and its end.
  bool in_message() const { return in_message_; }
  const std::string &error() const { return error_; }

 private:
  friend struct Http1Callbacks;
  int flush_header();

  Kind kind_;
  Http1Handler *handler_;
  Limits limits_;
  http_parser *parser_ = nullptr;
  Http1Message message_;
  std::string field_, value_;
  bool in_value_ = false;
  bool in_message_ = false;
  bool in_trailers_ = false;
  bool paused_ = false;
  size_t head_bytes_ = 0;
  std::string error_;
};

}  // namespace progs

#endif  // QUILEX_PROGS_HTTP1_H
