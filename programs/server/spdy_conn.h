// SPDX-License-Identifier: MIT
// The SPDY front end: one quilex server session per connection; each stream
// the client opens becomes an exchange of the worker's handler.
#ifndef QUILEX_SERVER_SPDY_CONN_H
#define QUILEX_SERVER_SPDY_CONN_H

#include "handler.h"
#include "progs_conn.h"
#include "progs_window.h"
#include "progs_trace.h"
#include "proxy_spdy.h"
#include "worker.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace qserver {

class SpdyConn;

// One client stream: the responder its exchange answers through.
struct SpdyStream final : Responder {
  SpdyStream(SpdyConn *c, int32_t id) : conn(c), stream_id(id) {}
  void respond(int status, progs::HeaderList &headers, bool with_body,
               bool with_trailers) override;
  void resume() override;
  void consume(size_t n) override;
  void abort() override;
  uint64_t body_bytes_sent() const override { return sent; }

  SpdyConn *conn;
  int32_t stream_id;
  Request request;
  std::unique_ptr<Exchange> exchange;
  int status = 0;
  bool deferred = false;       // the DATA item waits for resume()
  bool with_trailers = false;  // HEADERS with FIN follow the DATA
  bool body_eof = false;       // the exchange gave its last body bytes
  bool trailers_sent = false;
  uint64_t sent = 0;
  uint64_t unconsumed = 0;  // body bytes received and not yet consumed
  double start = 0;
};

class SpdyConn final : public progs::Connection, public FrontEnd, public proxy::SpdyProxyHost {
 public:
  // ssl: the connection's TLS (handshake done) or nullptr; version: the
  // SPDY version negotiated or fixed by --proto.
  SpdyConn(Worker *worker, bufferevent *bev, SSL *ssl, std::string peer, uint16_t version);
  ~SpdyConn() override;
  // Creates the session, queues SETTINGS, and handles input already
  // buffered.
  void begin();

  void shut_down() override;
  void close_now(const std::string &reason) override { progs::Connection::close_now(reason); }
  progs::ReceiveWindows &windows() { return windows_; }

  Worker *worker() const { return worker_; }
  const std::string &peer() const { return peer_; }
  progs::Tracer &tracer() { return tracer_; }
  bool verbose() const { return verbose_; }
  SpdyStream *find(int32_t stream_id);
  std::map<int32_t, std::unique_ptr<SpdyStream>> &streams() { return streams_; }
  // Writes what the session has, from the event loop (never inside a
  // library call or inside the caller's own call).
  void kick();
  void log_stream(const SpdyStream &s, uint32_t rst_status);
  // With --proxy, the streams go to the backend through this instead of
  // the worker's handler.
  proxy::SpdyProxy *proxy() { return proxy_.get(); }
  quilex_session *proxy_session() override { return session(); }
  void proxy_pump_soon() override { kick(); }
  void proxy_consume(int32_t stream_id, size_t n) override;
  void proxy_log(const proxy::StreamRecord &r) override;

 protected:
  void on_transport_ready() override {}
  // Proxied request bodies wait here until their backend connection takes
  // them.  On SPDY/3 and 3.1 the receive windows bound them.  SPDY/2 has no
  // flow control, so its connection stops being read past what one
  // connection window would allow.  (Not on SPDY/3 and 3.1: a connection
  // that is not read misses the WINDOW_UPDATEs its responses wait for, and
  // a backend that answers while it reads, as an echo does, would stall.)
  bool input_held() const override {
    return proxy_ != nullptr && version() == 2 && windows_.held_bytes() >= held_limit_;
  }
  // Follows frame boundaries: only a completed frame counts as progress
  // for the timeout, so a client dribbling bytes of a frame cannot keep
  // the connection (and its descriptor) forever.
  void on_input(const uint8_t *data, size_t length) override;
  void on_closed() override;

 private:
  static void kick_cb(evutil_socket_t, short, void *arg);

  Worker *worker_;
  std::string peer_;
  progs::Tracer tracer_;
  uint16_t spdy_version_;
  bool verbose_;
  event *kick_ = nullptr;
  uint8_t head_[8];
  size_t head_have_ = 0;
  uint32_t payload_left_ = 0;
  std::map<int32_t, std::unique_ptr<SpdyStream>> streams_;
  progs::ReceiveWindows windows_;
  uint64_t held_limit_;
  std::unique_ptr<proxy::SpdyProxy> proxy_;
};

}  // namespace qserver

#endif  // QUILEX_SERVER_SPDY_CONN_H
