// SPDX-License-Identifier: MIT
// The SPDY side of quilex-server's reverse proxy: every stream of one SPDY
// connection becomes an Exchange with the backend.
//
// A stream's request DATA counts as used (and its window may reopen) only
// when those bytes have gone to the backend, so an upload is held back by
// its receive window; the host turns that into window updates.  The response
// body is a data provider over the exchange's bounded buffer, deferred while
// the buffer is empty and resumed when the backend delivers more.
//
// Server push (SPDY/3 and 3.1): the same-origin resources a response names
// in Link rel=preload or X-Associated-Content are fetched from the backend
// and pushed on streams associated with the request, one priority level
// below it, each URL at most once per connection, and not at all for a
// client that allows no server streams (SETTINGS MAX_CONCURRENT_STREAMS 0).
// A push is announced once its own backend head is in (its SYN_STREAM
// carries the URL and the response head; only 200 responses are pushed),
// and the request's SYN_REPLY waits until its pushes are announced or
// withdrawn: the client must learn of a push before anything that could make
// it request the resource itself, and a push must be announced while its
// request is open.  Cancelling the request (RST_STREAM CANCEL) ends its
// pushes, and their backend exchanges.
#ifndef QUILEX_PROXY_SPDY_H
#define QUILEX_PROXY_SPDY_H

#include "proxy_backend.h"

#include <quilex/quilex.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace proxy {

// One line of the access log for a proxied stream.
struct StreamRecord {
  std::string method, path;
  int status = 0;            // 0: no response head was sent
  uint64_t bytes_sent = 0;   // response body bytes
  uint64_t backend_conn = 0; // 0: none carried it
  double backend_seconds = 0;
  double start = 0;          // progs::now_seconds() at the request
  bool pushed = false;
  uint32_t rst_status = 0;   // the stream ended with this RST_STREAM status
  const char *failure = nullptr;  // backend failure name, if any
};

// What the proxy needs from the connection that owns the session.
class SpdyProxyHost {
 public:
  virtual ~SpdyProxyHost() = default;
  virtual quilex_session *proxy_session() = 0;
  // Run proxy flush() and quilex_session_send() soon, from the event loop
  // (never from inside the call that asks).
  virtual void proxy_pump_soon() = 0;
  // n request body bytes of the stream are used (sent to the backend, or
  // dropped): its window may open by that much.  From flush() only.
  virtual void proxy_consume(int32_t stream_id, size_t n) = 0;
  virtual void proxy_log(const StreamRecord &record) = 0;
};

struct ProxyOptions {
  bool push = true;
  size_t max_pushes_per_response = 16;
};

class SpdyProxy {
 public:
  // version: the session's protocol version (QUILEX_PROTO_*).  client:
  // the peer's numeric address; tls: whether it came over TLS.
  SpdyProxy(SpdyProxyHost *host, BackendPool *pool, ProxyOptions opts, uint16_t version,
            std::string client, bool tls);
  ~SpdyProxy();
  SpdyProxy(const SpdyProxy &) = delete;
  SpdyProxy &operator=(const SpdyProxy &) = delete;

  // From the session callbacks of the same names.
  void on_control_recv(int type, const quilex_frame *frame);
  void on_data_chunk(int32_t stream_id, const uint8_t *data, size_t len);
  void on_request(int32_t stream_id);
  void on_control_send(int type, const quilex_frame *frame);
  void on_control_not_send(int type, const quilex_frame *frame, int error);
  void on_data_send(uint8_t flags, int32_t stream_id, int32_t length);
  void on_stream_close(int32_t stream_id, uint32_t status);
  // The connection ended: every open stream is logged as reset and its
  // exchange cancelled.
  void on_connection_closed();

  // Work left from callbacks: window credit for request bytes the backend
  // took, and objects of closed streams.  The host calls it before
  // quilex_session_send.
  void flush();

  size_t open_streams() const { return streams_.size(); }
  bool has_stream(int32_t stream_id) const { return streams_.count(stream_id) != 0; }

 private:
  struct Stream;
  class Observer;
  friend class Observer;
  static ssize_t read_cb(quilex_session *, int32_t stream_id, uint8_t *buf, size_t length,
                         int *eof, quilex_data_source *source, void *user_data);
  Stream *find(int32_t stream_id);
  void start_request(const quilex_syn_stream &syn);
  void respond_local(Stream *s, int status);
  void submit_backend_head(Stream *s, const BackendResponseHead &head);
  void start_pushes(Stream *s, const BackendResponseHead &head);
  void announce_push(Stream *p, const BackendResponseHead &head);
  void withdraw_push(Stream *p);
  void push_settled(Stream *p);
  void body_ready(Stream *s);
  void backend_failed(Stream *s, BackendFailure f);
  void release(Stream *s, uint32_t rst_status);
  void end_pushes_of(Stream *s);
  void report_used(Stream *s, size_t n);

  SpdyProxyHost *host_;
  BackendPool *pool_;
  ProxyOptions opts_;
  uint16_t version_;
  ForwardedFor fwd_;
  // Streams by ID, and pushes whose SYN_STREAM has not gone out yet (no ID).
  std::map<int32_t, std::unique_ptr<Stream>> streams_;
  std::vector<std::unique_ptr<Stream>> unsent_pushes_;
  std::vector<std::unique_ptr<Stream>> closed_;  // freed by flush()
  std::set<std::string> pushed_urls_;
  // Request body bytes the backend has taken, by stream: the window credit
  // flush() hands to the session.
  std::vector<std::pair<int32_t, size_t>> consume_;
  uint32_t peer_max_streams_ = UINT32_MAX;
  size_t open_pushes_ = 0;
};

}  // namespace proxy

#endif  // QUILEX_PROXY_SPDY_H
