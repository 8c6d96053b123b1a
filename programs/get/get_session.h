// SPDX-License-Identifier: MIT
// quilex-get's SPDY connection: the programs' connection core
// (progs::Connection) carrying one client session, whose callbacks are the
// members of this class as quilex.hpp finds them.  Each event is traced
// (-v) and handed to the transfer's ConnectionEvents or StreamEvents; the receive windows
// live here with the session they belong to.  Without a session (HTTP/1.1)
// the bytes that arrive go to the transfer as they are, and it writes its
// requests with write_raw().
#ifndef QUILEX_GET_SESSION_H
#define QUILEX_GET_SESSION_H

#include "progs_conn.h"
#include "progs_trace.h"
#include "progs_window.h"

#include <quilex/quilex.hpp>

#include <cstddef>
#include <cstdint>
#include <span>

namespace get {

// What the transfer hears from its connection.  Every call runs inside a
// library call (or the connection's teardown, for connection_closed).
class ConnectionEvents {
 public:
  virtual ~ConnectionEvents() = default;
  virtual void transport_ready() = 0;  // TCP connected, TLS handshake done
  virtual void connection_closed() = 0;
  virtual void heard_from_peer() = 0;  // the first frame of the server's
  // HTTP/1.1 (no session): bytes from the server; returns how many it used.
  virtual size_t on_http1_input(std::span<const uint8_t> data) = 0;
};

// What the transfer hears of the session's streams and frames.  Every call
// runs inside a library call.
class StreamEvents {
 public:
  virtual ~StreamEvents() = default;
  virtual void on_syn_reply(int32_t stream_id, char **nv) = 0;
  virtual void on_headers(int32_t stream_id, char **nv) = 0;
  virtual void on_data(int32_t stream_id, uint8_t flags, std::span<const uint8_t> data) = 0;
  virtual void on_close(int32_t stream_id, uint32_t status) = 0;
  // An RST_STREAM received, or sent (by the session or by us).
  virtual void on_rst(int32_t stream_id, uint32_t status, bool sent) = 0;
  virtual void on_goaway(const quilex_goaway &goaway) = 0;
  virtual void on_goaway_sent(const quilex_goaway &goaway) = 0;
  // The server opened a stream (a push nothing asked for; it is cancelled).
  virtual void on_pushed(int32_t stream_id) = 0;
  // The session refused a frame of the server's, answering status.
  virtual void on_refused_frame(int type, const quilex_frame &frame, uint32_t status) = 0;
  // A frame of the server's could not be parsed (the session fails).
  virtual void on_parse_error(int type, int error) = 0;
  // A request's SYN_STREAM is about to go out: its stream ID is known.
  virtual void on_stream_assigned(int32_t stream_id) = 0;
  // A SYN_STREAM could not be sent.
  virtual void on_not_sent(int type, int error) = 0;
  // The request body of a stream: the quilex.hpp data provider contract.
  virtual ssize_t read_upload(int32_t stream_id, std::span<uint8_t> buf, bool &eof) = 0;
};

class ClientConn : public progs::Connection {
 public:
  // Takes the connected socket fd and ssl (its handshake still to come),
  // or nullptr for plain TCP.  tracer: null unless -v.  window: --window
  // (0: grow as needed).
  ClientConn(ConnectionEvents *events, StreamEvents *streams, progs::Tracer *tracer, event_base *base, int fd, SSL *ssl,
             int timeout, uint32_t window);
  // Starts the transfer on an already connected transport (plain TCP); TLS
  // starts when its handshake is done.
  void begin() { on_transport_ready(); }
  // Creates the session for version and queues SETTINGS and the first
  // PING; false after closing the connection.
  bool start(uint16_t version);
  progs::ReceiveWindows &windows() { return windows_; }
  // The data provider for request bodies (every stream shares it).
  const quilex::DataProvider &uploads() const { return uploads_; }
  quilex::SessionRef session_ref() const { return quilex::SessionRef(session()); }
  // HTTP/1.1: queues the bytes of a request behind what is in the output.
  bool write(const std::string &bytes) { return write_raw(bytes.data(), bytes.size()); }

  // Session callbacks (quilex.hpp handler members).
  ssize_t on_send(quilex::SessionRef s, std::span<const uint8_t> data) {
    return progs::Connection::send_callback(s.get(), data.data(), data.size(), 0,
                                            static_cast<progs::Connection *>(this));
  }
  void on_control_recv(quilex::SessionRef s, int type, quilex_frame &frame);
  void on_invalid_control_recv(quilex::SessionRef, int type, quilex_frame &frame,
                               uint32_t status);
  void on_data_chunk_recv(quilex::SessionRef, uint8_t flags, int32_t stream_id,
                          std::span<const uint8_t> data);
  void on_data_recv(quilex::SessionRef, uint8_t flags, int32_t stream_id, int32_t length);
  void before_control_send(quilex::SessionRef, int type, quilex_frame &frame);
  void on_control_send(quilex::SessionRef, int type, quilex_frame &frame);
  void on_control_not_send(quilex::SessionRef, int type, quilex_frame &frame, int error);
  void on_data_send(quilex::SessionRef, uint8_t flags, int32_t stream_id, int32_t length);
  void on_stream_close(quilex::SessionRef, int32_t stream_id, uint32_t status);
  void on_control_parse_error(quilex::SessionRef, int type, std::span<const uint8_t> head,
                              std::span<const uint8_t> payload, int error);
  void on_unknown_control_recv(quilex::SessionRef, std::span<const uint8_t> head,
                               std::span<const uint8_t> payload);

 protected:
  void on_transport_ready() override { events_->transport_ready(); }
  size_t on_preface_input(const uint8_t *data, size_t length) override {
    return events_->on_http1_input(std::span<const uint8_t>(data, length));
  }
  void on_closed() override { events_->connection_closed(); }

 private:
  struct Uploader {
    StreamEvents *events;
    ssize_t operator()(quilex::SessionRef, int32_t stream_id, std::span<uint8_t> buf,
                       bool &eof) const {
      return events->read_upload(stream_id, buf, eof);
    }
  };

  ConnectionEvents *events_;
  StreamEvents *streams_;
  progs::Tracer *tracer_;
  progs::ReceiveWindows windows_;
  Uploader uploader_;
  quilex::DataProvider uploads_;
  bool heard_ = false;
};

}  // namespace get

#endif  // QUILEX_GET_SESSION_H
