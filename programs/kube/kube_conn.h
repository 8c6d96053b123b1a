// SPDX-License-Identifier: MIT
// One client connection of the streaming server.
//
// It begins as HTTP/1.1: read-only API calls are answered from fixed
// documents, a WebSocket upgrade is refused so that the client falls back to
// SPDY, and a streaming request (exec, attach, portforward) with
// "Upgrade: SPDY/3.1" is answered with 101 Switching Protocols.  From then on
// the same connection carries a quilex SPDY/3 session (framing version 3, no
// connection window), starting with the bytes that followed the request's
// head.  The client opens every stream; each becomes a Channel, handed to
// the request's StreamApp (exec or port-forward).
//
// The client's SPDY library keeps no flow control, so the session treats its
// windows as unlimited and memory is bounded here instead: a channel's
// outbound bytes wait in its buffer, whose producer stops reading once it
// holds max_buffer bytes; inbound bytes wait in the app's sink, and while any
// sink holds more than max_buffer the connection stops reading its socket
// (the client's writes then block in TCP).
#ifndef QUILEX_KUBE_CONN_H
#define QUILEX_KUBE_CONN_H

#include "kube_api.h"
#include "kube_auth.h"
#include "kube_child.h"
#include "progs_conn.h"
#include "progs_http1.h"
#include "progs_limits.h"

#include <quilex/quilex.h>

#include <event2/buffer.h>
#include <event2/event.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace kube {

struct ServerConfig {
  PodInfo pod;
  bool allow_exec = false;
  Access access;                        // who may call, which ports are forwarded
  std::vector<std::string> attach_command = {"/bin/sh"};
  size_t max_streams = 256;             // streams open at once per connection
  size_t max_buffer = 1024 * 1024;      // bytes buffered per stream and direction
  // A TLS handshake, and each request head, must be complete within this
  // of the connection's last progress (whole requests, output read);
  // bytes alone do not extend it.
  int http_timeout = 60;
  int stream_timeout = 4 * 3600;        // upgraded connections without a whole frame
  bool verbose = false;
};

class Connection;

// One SPDY stream the client opened.
struct Channel {
  int32_t id = 0;
  std::string type;       // the streamtype header
  std::string port;       // port-forward: the port header
  std::string request_id; // port-forward: the requestid header
  evbuffer *out = nullptr;  // bytes waiting to leave on this stream
  bool out_eof = false;     // end the stream once out is empty
  bool deferred = false;    // its DATA item waits for bytes
  bool sending = false;     // a DATA item was submitted
  bool peer_fin = false;
  bool closed = false;
  ~Channel();
};

// What a streaming request does with its channels.  Every callback runs
// outside library calls unless noted.
class StreamApp {
 public:
  virtual ~StreamApp() = default;
  // A new stream (inside the receive call).  Return false to refuse it
  // (RST_STREAM).  The app answers it through Connection::accept.
  virtual bool on_channel(Channel &c) = 0;
  // Bytes from the client (inside the receive call).
  virtual void on_data(Channel &c, const uint8_t *data, size_t len) = 0;
  // The client ended its side (inside the receive call).
  virtual void on_fin(Channel &c) = 0;
  // The stream is gone (reset or both sides ended).
  virtual void on_closed(Channel &c) = 0;
  // A channel's outbound buffer went below its limit: producers may go on.
  virtual void on_drained(Channel &c) = 0;
  // Runs after each batch of input: start work decided during the batch.
  virtual void after_input() {}
  // Bytes accepted from the client and not yet delivered to their sink.
  virtual size_t inbound_buffered() const = 0;
  // The client is gone: stop everything now.
  virtual void abort() = 0;
};

// The transport (output bound, input loop, idle timeout, linger) is
// progs::Connection's, as for every other program; the limits the server
// keeps on connections (cap, eviction) come through progs::Evictable.
class Connection final : public progs::Connection, public progs::Evictable {
 public:
  // Takes the accepted socket fd and its ssl (in the accepting state, its
  // handshake still to come), or nullptr for plain TCP.  on_done runs
  // once, when the connection has closed; it may not delete the object at
  // once.
  Connection(event_base *base, evutil_socket_t fd, SSL *ssl, const ServerConfig &config,
             Reaper *reaper, std::function<void(Connection *)> on_done);
  ~Connection() override;

  const ServerConfig &config() const { return config_; }
  Reaper *reaper() const { return reaper_; }
  event_base *base() const { return base_; }

  // Answers a channel: a SYN_REPLY, followed by DATA from its buffer when
  // it will carry output (else the reply ends our side at once).
  void accept(Channel &c, bool carries_output);
  // Queues output on a channel (dropped once the stream is gone).  What
  // the channels are given during one turn of the event loop leaves in one
  // write (pump_soon).
  void write(Channel &c, const void *data, size_t len);
  void write(Channel &c, const std::string &s) { write(c, s.data(), s.size()); }
  // Ends our side of the channel once its buffer has left.
  void finish(Channel &c);
  void reset(Channel &c, uint32_t status);
  // Whether the channel's outbound buffer is at its limit.
  bool out_full(const Channel &c) const;
  // A sink drained: reading the socket may go on.
  void input_drained();

  void evict() override { close_now(progs::kEvictedReason); }

  // The session's callbacks, as members of a quilex.hpp handler
  // (quilex::callbacks_for); on_send is progs::Connection's.
  void on_control_recv(quilex::SessionRef, int type, quilex_frame &frame);
  void on_data_chunk_recv(quilex::SessionRef, uint8_t flags, int32_t stream_id,
                          std::span<const uint8_t> data);
  void on_data_recv(quilex::SessionRef, uint8_t flags, int32_t stream_id, int32_t length);
  void on_stream_close(quilex::SessionRef, int32_t stream_id, uint32_t status_code);

 protected:
  size_t on_preface_input(const uint8_t *data, size_t length) override;
  // While any sink holds more than max_buffer the socket is not read.
  bool input_held() const override {
    return app_ != nullptr && app_->inbound_buffered() > config_.max_buffer;
  }
  void after_input() override {
    if (app_ != nullptr) app_->after_input();
  }
  void on_transport_ready() override { set_progress(progs::Progress::kNoRequest); }
  void on_closed() override;

 private:
  class HttpHandler;
  friend class HttpHandler;

  // HTTP/1.1 phase.
  int on_request(progs::Http1Message &m);
  void respond(int status, const char *reason, const std::string &body,
               const char *content_type, bool keep_alive,
               const std::string &extra_headers = "");
  bool start_stream_app(const progs::Http1Message &m, const Target &t);

  // SPDY phase.
  bool start_spdy();

  // The data provider of every channel that carries output.
  static ssize_t provider_read(quilex_session *, int32_t id, uint8_t *buf, size_t len,
                               int *eof, quilex_data_source *source, void *user);
  static void resume_cb(evutil_socket_t, short, void *arg);

  void on_syn_stream(quilex_syn_stream &f);

  const ServerConfig &config_;
  Reaper *reaper_;
  std::function<void(Connection *)> on_done_;

  std::unique_ptr<HttpHandler> http_handler_;
  std::unique_ptr<progs::Http1Parser> http_;

  std::unique_ptr<StreamApp> app_;
  std::map<int32_t, std::unique_ptr<Channel>> channels_;
  event *resume_ = nullptr;
};

}  // namespace kube

#endif  // QUILEX_KUBE_CONN_H
