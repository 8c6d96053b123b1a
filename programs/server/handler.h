// SPDX-License-Identifier: MIT
// The seam between quilex-server's protocol front ends (SPDY, HTTP/1.1) and
// what answers requests (the static-file handler; other handlers, such as a
// reverse proxy, implement the same interface).
//
// A front end turns each request it receives into an Exchange made by the
// Handler, and offers the exchange a Responder for its answer.  "Exchange"
// means only this: a handler's side of one request and its response (a
// SPDY stream or one HTTP/1.1 request on the front end; what the reverse
// proxy sends its backend for it is a proxy::Fetch).  Everything
// happens on the thread of the connection's worker, one call at a time; no
// call may block.
//
// The life of an exchange:
//   1. Handler::start(request, responder): the request head is complete.
//   2. Exchange::on_body(data) for each piece of the request body, then
//      Exchange::on_body_end() (also when there is no body).  The front end
//      keeps at most its window of unconsumed body bytes (SPDY flow control,
//      or by not reading an HTTP/1.1 socket); Responder::consume() says that
//      bytes are used and more may come.
//   3. At any point: Responder::respond(status, headers, body) once.  With
//      a body, the front end pulls it with Exchange::read_body() while the
//      connection can take bytes.  read_body returns kWait when it has
//      nothing now; the exchange calls Responder::resume() when it has.
//      After the last body bytes (eof), Exchange::trailers() may add
//      trailing header fields.
//   4. Exchange::on_close(reason) exactly once, when the exchange is over
//      (complete, reset by the peer, or the connection went away); the
//      front end deletes the exchange right after, and the responder must
//      not be used from then on.
#ifndef QUILEX_SERVER_HANDLER_H
#define QUILEX_SERVER_HANDLER_H

#include "progs_util.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qserver {

// One request, the same for every protocol.
struct Request {
  std::string method;     // ":method" / request line method
  std::string path;       // ":path" / request target, as sent
  std::string authority;  // ":host" / host header
  std::string scheme;     // "https" or "http"
  // Every other header with a lower-case name, in the order received; a
  // name with several values appears several times.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view proto;  // "spdy/3.1", "spdy/3", "spdy/2", "http/1.1", "http/1.0"
  std::string_view peer;   // "address:port"
  // The front end found the request malformed (no method or path, or
  // either given more than once); a handler answers 400.
  bool malformed = false;
  // A body follows (it may still turn out empty).
  bool has_body = false;
  // The front end can send a response body straight from a file
  // (Exchange::take_file_body; plain-TCP HTTP/1.1 with sendfile).
  bool file_bodies = false;

  // The first value of a header, or an empty view.
  std::string_view header(std::string_view lower_name) const;
};

// Fills req from a SPDY request's header array (the library hands SPDY/2's
// "method", "url", ... over under the SPDY/3 names): method, path,
// authority (":host", or a plain host field when there is none), scheme
// when given, and every other field; malformed unless there is exactly one
// :method and one :path, and at most one :host.  The caller sets proto,
// peer, has_body and the default scheme.
void read_spdy_request_headers(char **nv, Request &req);

// Why an exchange ended.
enum class CloseReason { kComplete, kReset, kConnectionGone };

class Responder {
 public:
  virtual ~Responder() = default;
  // Sends the response head.  headers: lower-case names without the
  // protocol's own fields (":status", "connection", "transfer-encoding",
  // "date" and "server" are added by the front end).  with_body false ends
  // the response with the head.  A "content-length" header, when present,
  // is the exact body size; without one, HTTP/1.1 uses chunked coding.
  // with_trailers: Exchange::trailers() is asked for fields after the body
  // (HTTP/1.1 then always uses chunked coding).
  virtual void respond(int status, progs::HeaderList &headers, bool with_body,
                       bool with_trailers = false) = 0;
  // read_body returned kWait and now has bytes (or the end).
  virtual void resume() = 0;
  // n bytes of request body are used; the peer may send that many more.
  virtual void consume(size_t n) = 0;
  // Ends the exchange abnormally (SPDY: RST_STREAM with INTERNAL_ERROR, or
  // PROTOCOL_ERROR when the request broke its own framing; HTTP/1.1: the
  // connection is closed, since a response cannot be cut short otherwise).
  enum class Abort { kServerError, kBadRequest };
  virtual void abort(Abort why = Abort::kServerError) = 0;
  // Server push: offers the client the response to "GET path" (origin
  // form, on this request's scheme and authority) before it asks for it.
  // The pushed request goes to the handler like one of the client's own,
  // with this request's header fields (without those of its body), and is
  // announced once its response head is ready; only a 200 response is
  // pushed, anything else is dropped and the client may still ask for the
  // resource itself.  Call it before respond(): this responder's head then
  // waits until every push it offered is announced or dropped, so the
  // client learns of a push before anything that could make it request the
  // resource.  false when the front end cannot push (HTTP/1.1, SPDY/2, a
  // client that allows no server streams, a pushed stream), or will not
  // (the path was pushed on this connection already, or the response has
  // offered its share of pushes).
  virtual bool push(std::string_view path) {
    (void)path;
    return false;
  }
  // Bytes of response body sent so far, for the access log.
  virtual uint64_t body_bytes_sent() const = 0;
};

class Exchange {
 public:
  static constexpr ssize_t kWait = -1;  // read_body: nothing now, resume() later
  static constexpr ssize_t kFail = -2;  // read_body: the body cannot be produced

  virtual ~Exchange() = default;
  virtual void on_body(std::span<const uint8_t> data) = 0;
  virtual void on_body_end() = 0;
  // Writes at most buf.size() body bytes; sets *eof with the last ones.
  virtual ssize_t read_body(std::span<uint8_t> buf, bool *eof) = 0;
  // Fields sent after the body; false when there are none.
  virtual bool trailers(progs::HeaderList &) { return false; }
  // The rest of the body as one run of a file, for a front end that sends
  // it from the page cache without copying (sendfile): returns a
  // descriptor the caller now owns and closes, and sets the run's offset
  // and length; the body is then complete.  -1 when the rest cannot be
  // handed over so (the caller goes on with read_body).
  virtual int take_file_body(uint64_t *, uint64_t *) { return -1; }
  // The rest of the body as one run of a file the exchange holds open,
  // for a front end that writes file bytes to its transport itself (SPDY
  // DATA frames sent with sendfile, or read straight into a TLS output):
  // sets the descriptor, which stays the exchange's and open until
  // on_close, and the run's offset and length; the exchange then makes no
  // more body.  false when the rest cannot be sent so (the caller goes on
  // with read_body).
  virtual bool file_run(int *, uint64_t *, uint64_t *) { return false; }
  // Words the access-log line of the exchange ends with (" key=value"...).
  virtual std::string log_note() const { return std::string(); }
  // The exchange is over; the front end deletes it right after.
  virtual void on_close(CloseReason reason) = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // A request head has arrived.  Returns its exchange (never null unless
  // out of memory, which the front end answers 500).  responder outlives
  // the exchange.
  virtual std::unique_ptr<Exchange> start(const Request &request, Responder &responder) = 0;
};

// Status line text: "200 OK", "404 Not Found", ...
const char *status_text(int status);
// The same for any status from 100 to 999, also those without a text here
// (a reverse proxy passes on whatever its backend says): "299 ".
std::string status_line(int status);

}  // namespace qserver

#endif  // QUILEX_SERVER_HANDLER_H
