// SPDX-License-Identifier: MIT
// Header translation between SPDY streams and HTTP/1.1 backend messages,
// for quilex-server's reverse proxy.  Pure functions over strings: no
// sockets, no session, so every rule here is tested on its own.
//
// Request direction: a front end's request (the SPDY front end reads
// ":method", ":path" and ":host" from a stream's headers; HTTP/1.1 has its
// request line and Host) becomes an HTTP/1.1 request line and Host; the
// remaining headers are copied except the hop-by-hop ones, and
// X-Forwarded-For / X-Forwarded-Proto are added.
//
// Response direction: the status line becomes ":status" and ":version",
// names are lower-cased (SPDY requires it), hop-by-hop headers go, and a
// name that occurs several times stays several pairs in order: the library
// joins them with NUL in one header block value, as SPDY requires.
#ifndef QUILEX_PROXY_HEADERS_H
#define QUILEX_PROXY_HEADERS_H

#include "progs_util.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace proxy {

using Field = std::pair<std::string, std::string>;
using FieldList = std::vector<Field>;

// Case-insensitive ASCII comparison, as HTTP header names compare.
bool name_equal(std::string_view a, std::string_view b);

// Headers that describe one connection rather than the message, and so
// never cross a proxy: Connection, Keep-Alive, Proxy-Connection,
// Transfer-Encoding, Upgrade, TE, Trailer, and every name the Connection
// header lists (connection_values: the values of every Connection header).
// It views the Connection values in headers, which must outlive it.
class HopByHop {
 public:
  explicit HopByHop(const FieldList &headers);
  bool contains(std::string_view name) const;

 private:
  // Names Connection lists beyond the fixed ones ("keep-alive" adds
  // nothing, so a usual response needs no allocation here).
  std::vector<std::string_view> named_;
};

// How the body of a forwarded request travels to the backend.
enum class BodyFraming {
  kNone,           // no body (the SYN_STREAM ended the stream)
  kContentLength,  // the client declared the length
  kChunked,        // length unknown: chunked transfer-coding
};

// A request as the proxy forwards it.
struct BackendRequest {
  std::string method;
  std::string target;  // origin-form: "/path?query"
  std::string host;    // Host header value
  std::string scheme;  // "https" or "http", as the client used
  FieldList headers;   // end-to-end headers, in order, as received
  BodyFraming framing = BodyFraming::kNone;
  uint64_t content_length = 0;  // with kContentLength
  bool head = false;            // a HEAD request: the response has no body
};

// Builds the request from a front end's request (HTTP/1.1, or SPDY with its
// :host as the host field): method, target and the header fields as
// received; has_body: a body follows (a SPDY stream not ended by its
// SYN_STREAM).  On failure returns nullopt and sets *error to a short reason
// (answered 400): a method that is not a token, a target that is neither
// origin-form nor an absolute http(s) URL, several or unwritable hosts, a
// malformed or conflicting content-length, a name or value that could not
// be written on an HTTP/1.1 header line (CR, LF or NUL; a name that is not a
// token).
std::optional<BackendRequest> request_from_http1(std::string_view method,
                                                 std::string_view target,
                                                 const FieldList &headers,
                                                 bool has_body,
                                                 std::string *error);

// The same with the host given apart from the fields (a front end's
// authority: SPDY's :host, or HTTP/1.1's Host); empty when there is none.
std::optional<BackendRequest> request_from_front(std::string_view method,
                                                 std::string_view target,
                                                 std::string_view authority,
                                                 const FieldList &headers,
                                                 bool has_body,
                                                 std::string *error);

// Who asked, for X-Forwarded-For and X-Forwarded-Proto.
struct ForwardedFor {
  std::string client_address;  // numeric, without port
  std::string proto;           // "https" or "http"
};

// The HTTP/1.1 request head (request line, headers, blank line) for the
// backend.  default_host: used when the request carried no host.  An
// existing X-Forwarded-For is extended with the client's address; an
// incoming X-Forwarded-Proto is replaced by what this proxy saw.
std::string backend_request_head(const BackendRequest &req,
                                 const ForwardedFor &fwd,
                                 std::string_view default_host);

// A backend response head as the HTTP/1.1 parser reported it.
struct BackendResponseHead {
  int status = 0;
  std::string reason;
  unsigned http_major = 1, http_minor = 1;
  FieldList headers;  // names as received
};

// The SPDY response headers for a backend response: ":status" ("200 OK"),
// ":version" ("HTTP/1.1"), then the end-to-end headers lower-cased, in
// order.  Hop-by-hop headers and X-Associated-Content (an instruction to
// this proxy) are left out.
FieldList spdy_response_headers(const BackendResponseHead &head);
// The same end-to-end headers (without ":status" and ":version"), moved
// out of head into a front end's response head.  The head is as the
// backend's parser reports it: names lower-cased, values without the
// whitespace around them.
void take_response_fields(BackendResponseHead &head, progs::HeaderList *out);

// Why a backend's response head cannot be passed on as it is, or nullptr.
// Checked as a SPDY receiver (and an HTTP/1.1 client) checks what it is
// sent: every name a token, every value and the reason phrase made of TAB,
// visible ASCII and bytes with the top bit set; a control byte would make
// the client refuse the whole reply, or end a header line early.
const char *response_head_problem(const BackendResponseHead &head);

// The reason phrase for a status, for responses the proxy makes itself and
// for backends that send none.
std::string_view reason_phrase(int status);

// The same-origin paths a response asks to have pushed: each Link value
// with rel=preload (unless it says nopush), and each URL of
// X-Associated-Content.  Relative references resolve against request_path;
// absolute URLs count when scheme and authority equal the request's.  In
// header order, without repeats.
std::vector<std::string> push_paths(const FieldList &headers,
                                    std::string_view scheme,
                                    std::string_view authority,
                                    std::string_view request_path);

}  // namespace proxy

#endif  // QUILEX_PROXY_HEADERS_H
