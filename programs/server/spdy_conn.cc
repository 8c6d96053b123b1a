// SPDX-License-Identifier: MIT
#include "spdy_conn.h"

#include "local_response.h"
#include "progs_util.h"
#include "proxy_handler.h"

#include <quilex/quilex.h>

#include <algorithm>
#include <cstring>

namespace qserver {

namespace {

SpdyConn *conn_of(void *user_data) {
  return static_cast<SpdyConn *>(static_cast<progs::Connection *>(user_data));
}

// Copies a handler's header list behind the fields SPDY responses carry.
void build_head(progs::HeaderList &out, int status, progs::HeaderList &in) {
  out.add(":status", status_line(status));
  out.add(":version", "HTTP/1.1");
  add_response_fields(in);
  for (const char **p = in.nv(); p[0] != nullptr; p += 2) out.add(p[0], p[1]);
}

// Body bytes come from the stream's exchange.  The stream is looked up by
// its ID, so a stream that is gone can never reach freed memory.
ssize_t body_read_cb(quilex_session *, int32_t stream_id, uint8_t *buf, size_t length,
                     int *eof, quilex_data_source *, void *user_data) {
  SpdyStream *s = conn_of(user_data)->find(stream_id);
  if (s == nullptr || s->exchange == nullptr) return QUILEX_ERR_TEMPORAL_CALLBACK_FAILURE;
  bool end = false;
  ssize_t n = s->exchange->read_body(std::span<uint8_t>(buf, length), &end);
  if (n == Exchange::kWait) {
    s->deferred = true;
    return QUILEX_ERR_DEFERRED;
  }
  if (n < 0) return QUILEX_ERR_TEMPORAL_CALLBACK_FAILURE;
  if (end) {
    s->body_eof = true;
    *eof = 1;
  }
  return n;
}

ssize_t empty_read_cb(quilex_session *, int32_t, uint8_t *, size_t, int *eof,
                      quilex_data_source *, void *) {
  *eof = 1;
  return 0;
}

void on_ctrl_recv(quilex_session *, int type, quilex_frame *frame, void *ud) {
  SpdyConn *c = conn_of(ud);
  if (c->verbose()) c->tracer().control("recv", type, frame);
  if (type == QUILEX_PING) c->windows().ping_received(frame->ping.unique_id, progs::now_seconds());
  if (type == QUILEX_GOAWAY) WorkerStats::bump(c->worker()->stats().goaways_received);
  if (c->proxy() != nullptr) {
    if (type == QUILEX_SYN_STREAM) {
      WorkerStats::inc(c->worker()->stats().streams_open);
      WorkerStats::inc(c->worker()->stats().requests);
    }
    c->proxy()->on_control_recv(type, frame);
    return;
  }
  if (type != QUILEX_SYN_STREAM) return;
  const quilex_syn_stream &syn = frame->syn_stream;
  auto s = std::make_unique<SpdyStream>(c, syn.stream_id);
  s->start = progs::now_seconds();
  Request &req = s->request;
  req.proto = progs::proto_name(c->version());
  req.peer = c->peer();
  req.scheme = c->ssl() != nullptr ? "https" : "http";
  req.has_body = (syn.hd.flags & QUILEX_FLAG_FIN) == 0;
  int methods = 0, paths = 0;
  for (char **p = syn.nv; p != nullptr && p[0] != nullptr; p += 2) {
    std::string_view name = p[0];
    if (name == ":method") {
      ++methods;
      req.method = p[1];
    } else if (name == ":path") {
      ++paths;
      req.path = p[1];
    } else if (name == ":host") {
      req.authority = p[1];
    } else if (name == ":scheme") {
      req.scheme = p[1];
    } else if (name.empty() || name[0] != ':') {
      req.headers.emplace_back(p[0], p[1]);
    }
  }
  // Exactly one method and one path: a request with none, or with several
  // of either, has no one meaning.
  req.malformed = methods != 1 || paths != 1 || req.method.empty() || req.path.empty();
  if (req.malformed && methods > 1) req.method.clear();
  SpdyStream *raw = s.get();
  c->streams()[syn.stream_id] = std::move(s);
  WorkerStats &st = c->worker()->stats();
  WorkerStats::inc(st.streams_open);
  WorkerStats::inc(st.requests);
  raw->exchange = c->worker()->handler().start(raw->request, *raw);
  if (raw->exchange == nullptr) raw->abort();
}

void on_invalid_ctrl_recv(quilex_session *, int type, quilex_frame *frame, uint32_t status,
                          void *ud) {
  SpdyConn *c = conn_of(ud);
  c->worker()->stats().error(ErrorKind::kProtocol);
  if (!c->verbose()) return;
  std::string note = std::string("refused, answered ") + progs::rst_status_name(status);
  c->tracer().control("recv", type, frame, note.c_str());
}

void on_data_chunk(quilex_session *, uint8_t, int32_t stream_id, const uint8_t *data,
                   size_t len, void *ud) {
  SpdyConn *c = conn_of(ud);
  if (c->proxy() != nullptr) {
    // Held until the proxy reports them used (proxy_consume).
    c->windows().held(len);
    c->windows().received(progs::now_seconds());
    c->proxy()->on_data_chunk(stream_id, data, len);
    return;
  }
  SpdyStream *s = c->find(stream_id);
  double now = progs::now_seconds();
  if (s == nullptr || s->exchange == nullptr) {
    // Nobody wants these bytes; the window they took is given back.
    c->windows().consumed(stream_id, len, now);
    c->windows().received(now);
    return;
  }
  s->unconsumed += len;
  // Body bytes keep the connection window shut too until the exchange has
  // used them, so a client cannot make the server hold more than it.
  c->windows().held(len);
  c->windows().received(now);
  s->exchange->on_body(std::span<const uint8_t>(data, len));
}

void on_data_recv(quilex_session *, uint8_t flags, int32_t stream_id, int32_t length, void *ud) {
  SpdyConn *c = conn_of(ud);
  if (c->verbose()) c->tracer().data("recv", flags, stream_id, length);
}

void on_request(quilex_session *, int32_t stream_id, void *ud) {
  SpdyConn *c = conn_of(ud);
  if (c->proxy() != nullptr) {
    c->proxy()->on_request(stream_id);
    return;
  }
  SpdyStream *s = c->find(stream_id);
  if (s != nullptr && s->exchange != nullptr) s->exchange->on_body_end();
}

void on_ctrl_send(quilex_session *, int type, quilex_frame *frame, void *ud) {
  SpdyConn *c = conn_of(ud);
  if (c->verbose()) c->tracer().control("send", type, frame);
  if (type == QUILEX_PING) c->windows().ping_sent(frame->ping.unique_id, progs::now_seconds());
  WorkerStats &st = c->worker()->stats();
  if (type == QUILEX_GOAWAY) WorkerStats::bump(st.goaways_sent);
  if (type == QUILEX_RST_STREAM && frame->rst_stream.status_code == QUILEX_REFUSED_STREAM) {
    WorkerStats::bump(st.refused_streams);
  }
  if (c->proxy() != nullptr) c->proxy()->on_control_send(type, frame);
}

void on_ctrl_not_send(quilex_session *, int type, quilex_frame *frame, int error, void *ud) {
  SpdyConn *c = conn_of(ud);
  if (c->verbose()) {
    std::string note = std::string("not sent: ") + quilex_strerror(error);
    c->tracer().control("send", type, frame, note.c_str());
  }
  if (c->proxy() != nullptr) c->proxy()->on_control_not_send(type, frame, error);
}

void on_data_send(quilex_session *session, uint8_t flags, int32_t stream_id, int32_t length,
                  void *ud) {
  SpdyConn *c = conn_of(ud);
  if (c->verbose()) c->tracer().data("send", flags, stream_id, length);
  WorkerStats::inc(c->worker()->stats().bytes_out, static_cast<uint64_t>(length));
  if (c->proxy() != nullptr) {
    c->proxy()->on_data_send(flags, stream_id, length);
    return;
  }
  SpdyStream *s = c->find(stream_id);
  if (s == nullptr) return;
  if (length > 0) s->sent += static_cast<uint64_t>(length);
  if (s->body_eof && s->with_trailers && !s->trailers_sent && s->exchange != nullptr) {
    // The body is out; the fields that depend on all of it follow in
    // HEADERS, and an empty DATA frame ends the stream.  (HEADERS could
    // carry the FIN themselves, but some clients only end a stream on a
    // SYN_REPLY or DATA frame.)
    s->trailers_sent = true;
    progs::HeaderList t;
    s->exchange->trailers(t);
    quilex_data_provider end;
    end.source.ptr = nullptr;
    end.read_callback = empty_read_cb;
    if (quilex_submit_headers(session, 0, stream_id, t.nv()) != 0 ||
        quilex_submit_data(session, stream_id, QUILEX_FLAG_FIN, &end) != 0) {
      quilex_submit_rst_stream(session, stream_id, QUILEX_INTERNAL_ERROR);
    }
  }
}

void on_stream_close(quilex_session *, int32_t stream_id, uint32_t status, void *ud) {
  SpdyConn *c = conn_of(ud);
  if (c->proxy() != nullptr) {
    if (c->proxy()->has_stream(stream_id)) {
      WorkerStats &st = c->worker()->stats();
      WorkerStats::dec(st.streams_open);
      if (status != QUILEX_OK) st.error(ErrorKind::kReset);
    }
    c->proxy()->on_stream_close(stream_id, status);
    c->windows().stream_closed(stream_id);
    return;
  }
  auto it = c->streams().find(stream_id);
  if (it == c->streams().end()) return;
  std::unique_ptr<SpdyStream> s = std::move(it->second);
  c->streams().erase(it);
  WorkerStats &st = c->worker()->stats();
  WorkerStats::dec(st.streams_open);
  if (status != QUILEX_OK) st.error(ErrorKind::kReset);
  c->log_stream(*s, status);
  // Bytes the exchange never used still hold the connection's window.
  if (s->unconsumed > 0) {
    c->windows().consumed(stream_id, static_cast<size_t>(s->unconsumed), progs::now_seconds());
  }
  s->unconsumed = 0;
  c->windows().stream_closed(stream_id);
  if (s->exchange != nullptr) {
    s->exchange->on_close(status == QUILEX_OK ? CloseReason::kComplete : CloseReason::kReset);
  }
}

void on_parse_error(quilex_session *, int type, const uint8_t *head, size_t headlen,
                    const uint8_t *, size_t payloadlen, int error, void *ud) {
  SpdyConn *c = conn_of(ud);
  c->worker()->stats().error(ErrorKind::kProtocol);
  if (!c->verbose()) return;
  std::string note = std::string(progs::frame_type_name(type)) +
                     " could not be parsed: " + quilex_strerror(error);
  c->tracer().raw_control("recv", head, headlen, payloadlen, note.c_str());
}

void on_unknown_ctrl(quilex_session *, const uint8_t *head, size_t headlen, const uint8_t *,
                     size_t payloadlen, void *ud) {
  SpdyConn *c = conn_of(ud);
  if (c->verbose()) {
    c->tracer().raw_control("recv", head, headlen, payloadlen, "unknown type, ignored");
  }
}

quilex_session_callbacks make_callbacks() {
  quilex_session_callbacks cb;
  memset(&cb, 0, sizeof cb);
  cb.send_callback = progs::Connection::send_callback;
  cb.on_control_recv_callback = on_ctrl_recv;
  cb.on_invalid_control_recv_callback = on_invalid_ctrl_recv;
  cb.on_data_chunk_recv_callback = on_data_chunk;
  cb.on_data_recv_callback = on_data_recv;
  cb.on_control_send_callback = on_ctrl_send;
  cb.on_control_not_send_callback = on_ctrl_not_send;
  cb.on_data_send_callback = on_data_send;
  cb.on_stream_close_callback = on_stream_close;
  cb.on_request_recv_callback = on_request;
  cb.on_control_parse_error_callback = on_parse_error;
  cb.on_unknown_control_recv_callback = on_unknown_ctrl;
  return cb;
}

}  // namespace

// ---- Responder -----------------------------------------------------------

void SpdyStream::respond(int st, progs::HeaderList &headers, bool with_body, bool trailers) {
  if (status != 0 || conn->session() == nullptr) return;
  status = st;
  progs::HeaderList h;
  build_head(h, st, headers);
  quilex_session *session = conn->session();
  quilex_data_provider prd;
  prd.source.ptr = nullptr;
  prd.read_callback = body_read_cb;
  int rv;
  if (with_body && trailers) {
    with_trailers = true;
    rv = quilex_submit_syn_reply(session, 0, stream_id, h.nv());
    if (rv == 0) rv = quilex_submit_data(session, stream_id, 0, &prd);
  } else {
    rv = quilex_submit_response(session, stream_id, h.nv(), with_body ? &prd : nullptr);
  }
  if (rv != 0) {
    fprintf(stderr, "quilex-server: %s: cannot submit response: %s\n", conn->peer().c_str(),
            quilex_strerror(rv));
    quilex_submit_rst_stream(session, stream_id, QUILEX_INTERNAL_ERROR);
  }
  conn->kick();
}

void SpdyStream::resume() {
  if (deferred && conn->session() != nullptr) {
    deferred = false;
    quilex_session_resume_data(conn->session(), stream_id);
  }
  conn->kick();
}

void SpdyStream::consume(size_t n) {
  if (n > unconsumed) n = static_cast<size_t>(unconsumed);
  unconsumed -= n;
  if (n > 0 && conn->session() != nullptr) {
    conn->windows().consumed(stream_id, n, progs::now_seconds());
    conn->kick();
  }
}

void SpdyStream::abort() {
  if (conn->session() == nullptr) return;
  quilex_submit_rst_stream(conn->session(), stream_id, QUILEX_INTERNAL_ERROR);
  conn->kick();
}

// ---- Connection ------------------------------------------------------------

SpdyConn::SpdyConn(Worker *worker, bufferevent *bev, SSL *ssl, std::string peer,
                   uint16_t version)
    : Connection(worker->base(), bev, ssl, worker->opts().timeout, 2.0),
      worker_(worker),
      peer_(std::move(peer)),
      tracer_(stderr, peer_),
      spdy_version_(version),
      verbose_(worker->opts().verbose),
      windows_(worker->opts().window),
      held_limit_(worker->opts().window != 0 ? worker->opts().window
                                             : progs::WindowLimits().connection_initial) {
  kick_ = event_new(worker->base(), -1, 0, kick_cb, this);
  set_input_is_activity(false);
  // libevent reads and writes at most 16 KiB per call by default: many
  // more wakeups than a bulk transfer needs.
  bufferevent_set_max_single_read(bev, kOutputHigh);
  bufferevent_set_max_single_write(bev, kOutputHigh);
}

void SpdyConn::on_input(const uint8_t *data, size_t length) {
  WorkerStats::inc(worker_->stats().bytes_in, length);
  // Every SPDY frame, control or DATA, has an 8-byte head whose last three
  // bytes are the payload length.
  while (length > 0) {
    if (head_have_ < sizeof head_) {
      size_t take = std::min(sizeof head_ - head_have_, length);
      memcpy(head_ + head_have_, data, take);
      head_have_ += take;
      data += take;
      length -= take;
      if (head_have_ < sizeof head_) break;
      payload_left_ = (uint32_t{head_[5]} << 16) | (uint32_t{head_[6]} << 8) | head_[7];
    } else {
      size_t take = std::min<size_t>(payload_left_, length);
      payload_left_ -= static_cast<uint32_t>(take);
      data += take;
      length -= take;
    }
    if (payload_left_ == 0) {
      head_have_ = 0;
      note_activity();
    }
  }
}

SpdyConn::~SpdyConn() {
  proxy_.reset();  // its exchanges end before the session goes
  if (kick_ != nullptr) event_free(kick_);
}

SpdyStream *SpdyConn::find(int32_t stream_id) {
  auto it = streams_.find(stream_id);
  return it == streams_.end() ? nullptr : it->second.get();
}

void SpdyConn::kick() {
  if (kick_ != nullptr && !closed()) event_active(kick_, 0, 0);
}

void SpdyConn::kick_cb(evutil_socket_t, short, void *arg) {
  auto *c = static_cast<SpdyConn *>(arg);
  if (c->proxy_ != nullptr && !c->closed()) c->proxy_->flush();
  c->pump();
}

void SpdyConn::begin() {
  if (kick_ == nullptr) {
    close_now("out of memory");
    return;
  }
  uint16_t version = spdy_version_;
  if (!start_session(version, true, make_callbacks())) return;
  if (worker_->pool() != nullptr) {
    proxy_ = std::make_unique<proxy::SpdyProxy>(
        this, worker_->pool(), proxy::ProxyOptions{worker_->opts().push, 16}, version,
        peer_address(peer_), ssl() != nullptr);
  }
  // Header blocks of requests are small; a peer must not make the session
  // buffer 16 MiB control frames per connection.
  int max_ctrl = 1 << 20;
  quilex_session_set_option(session(), QUILEX_OPT_MAX_RECV_CTRL_FRAME_BUFFER, &max_ctrl,
                            sizeof max_ctrl);
  // Bulk bodies: larger DATA frames and several frames per write into the
  // output buffer cost fewer calls per byte.
  const Options &o = worker_->opts();
  quilex_session_set_option(session(), QUILEX_OPT_MAX_DATA_PAYLOAD, &o.frame_size,
                            sizeof o.frame_size);
  if (o.gather > 0) {
    quilex_session_set_option(session(), QUILEX_OPT_SEND_GATHER, &o.gather, sizeof o.gather);
  }
  // Receive windows start modest and grow while they hold an upload back;
  // body bytes are acknowledged only once an exchange has used them, so the
  // client can never have more in flight than the window.  SPDY/2 has no
  // flow control in this library and gets the largest window announced.
  quilex_settings_entry iv[1];
  iv[0].settings_id = QUILEX_SETTINGS_MAX_CONCURRENT_STREAMS;
  iv[0].flags = QUILEX_ID_FLAG_SETTINGS_NONE;
  iv[0].value = 100;
  int rv = windows_.start(session(), version, true, progs::now_seconds(), iv, 1);
  if (rv != 0) {
    close_now(std::string("cannot queue SETTINGS: ") + quilex_strerror(rv));
    return;
  }
  if (worker_->shutting_down()) quilex_submit_goaway(session(), QUILEX_GOAWAY_OK);
  process_input();
  pump();
}

void SpdyConn::shut_down() {
  if (closed()) return;
  if (session() == nullptr) {
    close_now("server shutting down");
    return;
  }
  quilex_submit_goaway(session(), QUILEX_GOAWAY_OK);
  pump();
}

void SpdyConn::log_stream(const SpdyStream &s, uint32_t rst_status) {
  worker_->access_log(peer_, progs::proto_name(version()), s.request.method, s.request.path,
                      s.status, s.sent, s.start,
                      rst_status != 0 ? progs::rst_status_name(rst_status) : nullptr);
}

void SpdyConn::proxy_consume(int32_t stream_id, size_t n) {
  windows_.consumed(stream_id, n, progs::now_seconds());
  // Bytes of a stream that has closed meanwhile: only the connection window
  // needed them back.
  if (!proxy_->has_stream(stream_id)) windows_.stream_closed(stream_id);
}

void SpdyConn::proxy_log(const proxy::StreamRecord &r) {
  std::string note;
  if (r.pushed) note += " push";
  if (r.backend_conn != 0) note += " backend=#" + std::to_string(r.backend_conn);
  char took[48];
  snprintf(took, sizeof took, " backend_time=%.3fs", r.backend_seconds);
  if (r.backend_conn != 0 || r.failure != nullptr) note += took;
  if (r.failure != nullptr) note += std::string(" backend_error=") + r.failure;
  worker_->access_log(peer_, progs::proto_name(version()), r.method, r.path, r.status,
                      r.bytes_sent, r.start,
                      r.rst_status != 0 ? progs::rst_status_name(r.rst_status) : nullptr, note);
}

void SpdyConn::on_closed() {
  if (proxy_ != nullptr) {
    size_t open = proxy_->open_streams();
    proxy_->on_connection_closed();
    for (size_t i = 0; i < open; ++i) WorkerStats::dec(worker_->stats().streams_open);
  }
  // Streams still open when the connection ends are logged as reset.
  std::map<int32_t, std::unique_ptr<SpdyStream>> streams;
  streams.swap(streams_);
  for (auto &[id, s] : streams) {
    log_stream(*s, QUILEX_CANCEL);
    WorkerStats::dec(worker_->stats().streams_open);
    if (s->exchange != nullptr) s->exchange->on_close(CloseReason::kConnectionGone);
  }
  streams.clear();
  const std::string &why = close_reason();
  const Options &o = worker_->opts();
  if (o.verbose || (!why.empty() && why != "connection closed by peer" && !o.quiet)) {
    fprintf(stderr, "quilex-server: %s: connection closed%s%s\n", peer_.c_str(),
            why.empty() ? "" : ": ", why.c_str());
  }
  if (why.rfind("timed out", 0) == 0) worker_->stats().error(ErrorKind::kTimeout);
  if (why.rfind("session error", 0) == 0) worker_->stats().error(ErrorKind::kProtocol);
  worker_->connection_closed(this);
}

}  // namespace qserver
