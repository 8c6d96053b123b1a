// SPDX-License-Identifier: MIT
// The SPDY front end: one quilex server session per connection; each stream
// the client opens becomes an exchange of the worker's handler, whatever the
// handler is (files, or the reverse proxy).
//
// A body that is one run of a file (Exchange::file_run) goes out in DATA
// frames this connection writes itself (quilex_submit_data_writer): the
// library makes each 8-byte head, and the payload is read from the file
// straight into the output behind it, never copied by the library.  Any
// other body comes through the exchange's read_body (a data provider).
//
// Server push (SPDY/3 and 3.1), for any handler through Responder::push: a
// pushed stream is made for a request the server makes up (a GET of the
// pushed path with the request's header fields), answered by the handler
// like a client's own.  It is announced once its response head is ready:
// its SYN_STREAM carries the URL and the whole response head, associated
// with the request and one priority level below it; a response other than
// 200 is not pushed.  The request's SYN_REPLY waits until every push it
// offered is announced or dropped, since a push must be announced before
// anything that could make the client request the resource itself, and
// while its request is open.  Each URL is pushed at most once per
// connection, at most kMaxPushesPerResponse per response, not beyond the
// client's MAX_CONCURRENT_STREAMS, and not at all to a client that allows
// no server streams.  Cancelling the request ends its pushes.
#ifndef QUILEX_SERVER_SPDY_CONN_H
#define QUILEX_SERVER_SPDY_CONN_H

#include "handler.h"
#include "progs_conn.h"
#include "progs_window.h"
#include "progs_trace.h"
#include "worker.h"

#include <quilex/quilex.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <span>
#include <string>
#include <vector>

namespace qserver {

class SpdyConn;

// One stream, opened by the client or pushed: the responder its exchange
// answers through.
struct SpdyStream final : Responder {
  SpdyStream(SpdyConn *c, int32_t id) : conn(c), stream_id(id) {}
  void respond(int status, progs::HeaderList &headers, bool with_body,
               bool with_trailers) override;
  void resume() override;
  void consume(size_t n) override;
  void abort(Abort why) override;
  bool push(std::string_view path) override;
  uint64_t body_bytes_sent() const override { return sent; }

  // Sends the response head (SYN_REPLY) and queues the body.
  void submit(int status, progs::HeaderList &headers, bool with_body, bool with_trailers);

  SpdyConn *conn;
  int32_t stream_id;  // 0: a push whose SYN_STREAM has not gone out yet
  uint8_t pri = 0;
  Request request;
  std::unique_ptr<Exchange> exchange;
  int status = 0;
  bool deferred = false;       // the DATA item waits for resume()
  bool body_waiting = false;   // the head is queued; the body waits for the exchange
  bool with_trailers = false;  // HEADERS with FIN follow the DATA
  bool body_eof = false;       // the exchange gave its last body bytes
  bool trailers_sent = false;
  bool finished = false;       // the last DATA frame (FIN) is out
  uint64_t sent = 0;
  uint64_t unconsumed = 0;  // body bytes received and not yet consumed
  double start = 0;

  // A body that is a run of a file (Exchange::file_run), sent in DATA
  // frames this connection writes itself: the library neither reads nor
  // copies the bytes.
  struct FileBody {
    int fd = -1;           // the exchange's, open while the stream is
    uint64_t next = 0;     // the file offset of the next frame's payload
    uint64_t unsized = 0;  // bytes no frame has been sized for yet
    // The frame sized last, read when it was sized and written when its
    // turn comes (at once, unless the output is at its bound).
    progs::FileFrame frame;
  };
  std::unique_ptr<FileBody> file;

  // A pushed stream.
  bool pushed = false;
  bool dropped = false;        // will never be announced: its exchange waits to be freed
  bool syn_submitted = false;  // its SYN_STREAM is queued in the session
  bool reset_on_open = false;  // failed after its SYN_STREAM was queued
  bool push_body = false;      // its response has a body
  int32_t assoc_id = 0;        // the request it belongs to
  SpdyStream *parent = nullptr;  // that request, while it waits for this push

  // A request with pushes: those not announced or dropped yet, and its
  // response head, held until they are.
  std::vector<SpdyStream *> pushes;
  size_t pushes_offered = 0;
  struct HeldHead {
    int status;
    progs::HeaderList headers;
    bool with_body, with_trailers;
  };
  std::unique_ptr<HeldHead> held;
};

class SpdyConn final : public progs::Connection, public FrontEnd {
 public:
  // Takes fd and ssl: the connection's TLS (handshake done) or nullptr.
  // early: bytes already read (the first frames).  version: the SPDY
  // version negotiated or fixed by --proto.
  SpdyConn(Worker *worker, evutil_socket_t fd, SSL *ssl, std::string_view early, std::string peer,
           uint16_t version);
  ~SpdyConn() override;
  // Creates the session, queues SETTINGS, and handles input already
  // buffered.
  void begin();

  void shut_down() override;
  void close_now(const std::string &reason) override { progs::Connection::close_now(reason); }
  progs::ReceiveWindows &windows() { return windows_; }

  Worker *worker() const { return worker_; }
  const std::string &peer() const { return peer_; }
  uint16_t spdy_version() const { return spdy_version_; }
  progs::Tracer &tracer() { return tracer_; }
  bool verbose() const { return verbose_; }
  static constexpr size_t kMaxPushesPerResponse = 16;

  SpdyStream *find(int32_t stream_id);
  // Writes what the session has, from the event loop (never inside a
  // library call or inside the caller's own call).
  void kick() { pump_soon(); }
  // Queues the body of s's response (its head is queued): a run of a file
  // in frames written here, anything else through the exchange's
  // read_body.  FIN ends it unless trailers follow.  0 or a quilex error.
  int submit_body(SpdyStream *s);

  // The session's callbacks (quilex::callbacks_for): members named as
  // quilex.hpp expects them.
  ssize_t on_send(quilex::SessionRef session, std::span<const uint8_t> data);
  void on_control_recv(quilex::SessionRef, int type, quilex_frame &frame);
  void on_invalid_control_recv(quilex::SessionRef, int type, quilex_frame &frame,
                               uint32_t status);
  void on_data_chunk_recv(quilex::SessionRef, uint8_t flags, int32_t stream_id,
                          std::span<const uint8_t> data);
  void on_data_recv(quilex::SessionRef, uint8_t flags, int32_t stream_id, int32_t length);
  void on_control_send(quilex::SessionRef, int type, quilex_frame &frame);
  void on_control_not_send(quilex::SessionRef, int type, quilex_frame &frame, int error);
  void on_data_send(quilex::SessionRef, uint8_t flags, int32_t stream_id, int32_t length);
  void on_stream_close(quilex::SessionRef, int32_t stream_id, uint32_t status);
  void on_request_recv(quilex::SessionRef, int32_t stream_id);
  void on_control_parse_error(quilex::SessionRef, int type, std::span<const uint8_t> head,
                              std::span<const uint8_t> payload, int error);
  void on_unknown_control_recv(quilex::SessionRef, std::span<const uint8_t> head,
                               std::span<const uint8_t> payload);

  // Server push (Responder::push, and a pushed stream's respond()).
  bool offer_push(SpdyStream *request, std::string_view path);
  void announce_push(SpdyStream *p, int status, progs::HeaderList &headers, bool with_body,
                     bool with_trailers);
  // A push's exchange failed before the push was on the wire: it is
  // dropped, or reset as soon as its queued SYN_STREAM goes out.
  void abort_push(SpdyStream *p);

 protected:
  void on_transport_ready() override {}
  // Proxied request bodies wait until their backend connection takes
  // them.  On SPDY/3 and 3.1 the receive windows bound them.  SPDY/2 has no
  // flow control, so its connection stops being read past what one
  // connection window would allow.  (Not on SPDY/3 and 3.1: a connection
  // that is not read misses the WINDOW_UPDATEs its responses wait for, and
  // a backend that answers while it reads, as an echo does, would stall.)
  bool input_held() const override {
    return proxied_ && version() == 2 && windows_.held_bytes() >= held_limit_;
  }
  void on_input(const uint8_t *data, size_t length) override;
  // A whole frame: the connection has made a request, or at least more
  // than a handshake (it is not among the first closed to make room).
  void on_frame_received() override { set_progress(progs::Progress::kServing); }
  void on_closed() override;

 private:
  // Streams dropped since the last turn are freed first.
  void on_kick() override { free_dropped(); }
  // A body from a file (SpdyStream::FileBody): the library's writer
  // callbacks, which size each frame and write it.
  static ssize_t file_length_cb(quilex_session *, int32_t stream_id, size_t max, int *eof,
                                quilex_data_source *, void *user_data);
  static ssize_t file_write_cb(quilex_session *, int32_t stream_id, const uint8_t *head,
                               size_t head_length, size_t payload_length, quilex_data_source *,
                               void *user_data);
  // Whether s's body is a run of a file to send so, and if so sets
  // s->file up.
  bool start_file_body(SpdyStream *s);
  void log_stream(const SpdyStream &s, uint32_t rst_status);
  void on_syn_stream(const quilex_syn_stream &syn);
  void on_settings(const quilex_settings &settings);
  void on_syn_stream_sent(const quilex_syn_stream &syn);
  void on_syn_stream_not_sent(const quilex_syn_stream &syn);
  // A push that will not be announced: its request stops waiting for it,
  // and its exchange ends from the event loop.
  void drop_push(SpdyStream *p);
  // p is announced or dropped: its request's head may go out.
  void push_settled(SpdyStream *p);
  // The request is over (closed, or its response failed): pushes of it not
  // yet announced are dropped.
  void end_pushes_of(SpdyStream *s);
  std::unique_ptr<SpdyStream> take_unsent(SpdyStream *p);
  void free_dropped();

  Worker *worker_;
  std::string peer_;
  progs::Tracer tracer_;
  uint16_t spdy_version_;
  bool verbose_;
  std::map<int32_t, std::unique_ptr<SpdyStream>> streams_;  // open, by ID
  // Pushes whose SYN_STREAM has not gone out (no ID yet), and streams
  // whose exchange ends at the next turn of the event loop.
  std::vector<std::unique_ptr<SpdyStream>> unsent_pushes_;
  std::vector<std::unique_ptr<SpdyStream>> dropped_;
  std::set<std::string> pushed_urls_;
  uint32_t peer_max_streams_ = UINT32_MAX;
  size_t open_pushes_ = 0;
  progs::ReceiveWindows windows_;
  uint64_t held_limit_;
  bool proxied_;
};

}  // namespace qserver

#endif  // QUILEX_SERVER_SPDY_CONN_H
