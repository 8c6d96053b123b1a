// SPDX-License-Identifier: MIT
#include "spdy_conn.h"

#include "local_response.h"
#include "progs_util.h"

#include <quilex/quilex.hpp>

#include <algorithm>
#include <cstring>

namespace qserver {

namespace {

// A DATA frame sent from a file is read into 16 KiB blocks, and over TLS
// each block is one record (progs::Connection::write_file_frame).  A
// frame whose head and payload together fill whole blocks costs no short
// block (a short TLS record, with a write to the socket of its own) for
// its last few bytes.
constexpr size_t kFrameBlock = 16384;
constexpr size_t kDataHead = 8;

// Connects one client's SPDY session to whatever answers its requests: the worker's handler, or
// the proxy when the worker has a backend pool. Library callbacks recover the SpdyConn from
// user_data, find the stream by its ID and pass requests, body bytes and closes to that stream's
// exchange, which answers through SpdyStream. Answers are only queued on the session; kick() then
// has the event loop run pump() to write them. Received body bytes hold the receive windows until
// they are reported consumed. begin() must run before any traffic is handled, and on_closed()
// settles the streams still open at the end.
SpdyConn *conn_of(void *user_data) {
  return static_cast<SpdyConn *>(static_cast<progs::Connection *>(user_data));
}

// Adds the fields a SPDY response head carries to a handler's header list
// (the session sorts a header block's names, so their place is free).
// SPDY/2 writes the stream's own fields without the colon ("status",
// "version", "host", "method", "url", "scheme"), so a handler's field of
// one of those names (a backend's "Status: 500", say) would be merged into
// the stream's field on the wire; such fields are dropped there.
void build_head(progs::HeaderList &h, int status, uint16_t version) {
  if (version == QUILEX_PROTO_SPDY2) {
    for (const char *r : {"status", "version", "host", "method", "url", "scheme"}) h.remove(r);
  }
  h.add(":status", status_line(status));
  h.add(":version", "HTTP/1.1");
  add_response_fields(h);
}

// Body bytes come from the stream's exchange.  The stream is looked up by
// its ID, so a stream that is gone can never reach freed memory.
ssize_t body_read_cb(quilex_session *, int32_t stream_id, uint8_t *buf, size_t length,
                     int *eof, quilex_data_source *, void *user_data) {
  SpdyStream *s = conn_of(user_data)->find(stream_id);
  // The exchange cannot be missing merely because respond() ran inside start(): respond() only
  // kicks, so this callback runs after on_ctrl_recv has stored the exchange.
  if (s == nullptr || s->exchange == nullptr) return QUILEX_ERR_TEMPORAL_CALLBACK_FAILURE;
  bool end = false;
  ssize_t n = s->exchange->read_body(std::span<uint8_t>(buf, length), &end);
  if (n == Exchange::kWait) {
    // Remembers that the library has parked this body, so that resume() knows it has to restart
    // it. The flag is set only here and cleared only there.
    s->deferred = true;
    return QUILEX_ERR_DEFERRED;
  }
  if (n < 0) return QUILEX_ERR_TEMPORAL_CALLBACK_FAILURE;
  if (end) {
    // on_data_send reads this flag to learn that the frame just sent was the last of the body,
    // which is when trailers may follow.
    s->body_eof = true;
    *eof = 1;
  }
  return n;
}

// Supplies a body of no bytes that ends at once. on_data_send uses it for the empty DATA frame
// that carries the FIN after trailers.
ssize_t empty_read_cb(quilex_session *, int32_t, uint8_t *, size_t, int *eof,
                      quilex_data_source *, void *) {
  *eof = 1;
  return 0;
}

// Queues the end of a stream whose body is out: its trailers in HEADERS,
// then an empty DATA frame with FIN.  (HEADERS could carry the FIN
// themselves, but some clients only end a stream on a SYN_REPLY or DATA
// frame.)
void submit_trailers(quilex_session *session, SpdyStream *s) {
  s->trailers_sent = true;
  progs::HeaderList t;
  s->exchange->trailers(t);
  quilex_data_provider end;
  end.source.ptr = nullptr;
  end.read_callback = empty_read_cb;
  if (quilex_submit_headers(session, 0, s->stream_id, t.nv()) != 0 ||
      quilex_submit_data(session, s->stream_id, QUILEX_FLAG_FIN, &end) != 0) {
    quilex_submit_rst_stream(session, s->stream_id, QUILEX_INTERNAL_ERROR);
  }
}

}  // namespace

// ---- Responder -----------------------------------------------------------

void SpdyStream::respond(int st, progs::HeaderList &headers, bool with_body, bool trailers) {
  if (status != 0 || held != nullptr || dropped || conn->session() == nullptr) return;
  if (pushed) {
    conn->announce_push(this, st, headers, with_body, trailers);
    return;
  }
  if (!pushes.empty()) {
    // Its pushes are announced first (push_settled sends this).
    held.reset(new HeldHead{st, headers, with_body, trailers});
    return;
  }
  submit(st, headers, with_body, trailers);
}

void SpdyStream::submit(int st, progs::HeaderList &headers, bool with_body, bool trailers) {
  status = st;
  progs::HeaderList &h = headers;
  build_head(h, st, conn->spdy_version());
  quilex_session *session = conn->session();
  int rv;
  if (!with_body) {
    rv = quilex_submit_response(session, stream_id, h.nv(), nullptr);
  } else {
    with_trailers = trailers;
    rv = quilex_submit_syn_reply(session, 0, stream_id, h.nv());
    // An exchange that answers from inside Handler::start is not the
    // stream's yet: its body is queued once start has returned.
    if (rv == 0 && exchange == nullptr) {
      body_waiting = true;
    } else if (rv == 0) {
      rv = conn->submit_body(this);
    }
  }
  if (rv != 0) {
    fprintf(stderr, "quilex-server: %s: cannot submit response: %s\n", conn->peer().c_str(),
            quilex_strerror(rv));
    quilex_submit_rst_stream(session, stream_id, QUILEX_INTERNAL_ERROR);
  }
  conn->kick();
}

void SpdyStream::resume() {
  if (deferred && stream_id != 0 && conn->session() != nullptr) {
    deferred = false;
    quilex_session_resume_data(conn->session(), stream_id);
  }
  conn->kick();
}

void SpdyStream::consume(size_t n) {
  // Clamped so the unsigned count cannot wrap and the window never gets back more than was taken:
  // with 100 bytes unconsumed, consume(300) returns 100.
  if (n > unconsumed) n = static_cast<size_t>(unconsumed);
  unconsumed -= n;
  if (n > 0 && conn->session() != nullptr) {
    conn->windows().consumed(stream_id, n, progs::now_seconds());
    conn->kick();
  }
}

void SpdyStream::abort(Abort why) {
  if (conn->session() == nullptr || dropped || finished) return;
  if (stream_id == 0) {
    conn->abort_push(this);  // a push not on the wire yet
    return;
  }
  quilex_submit_rst_stream(conn->session(), stream_id,
                           why == Abort::kBadRequest ? QUILEX_PROTOCOL_ERROR : QUILEX_INTERNAL_ERROR);
  conn->kick();
}

bool SpdyStream::push(std::string_view path) { return conn->offer_push(this, path); }

// ---- Connection ------------------------------------------------------------

SpdyConn::SpdyConn(Worker *worker, evutil_socket_t fd, SSL *ssl, std::string_view early,
                   std::string peer, uint16_t version)
    : Connection(worker->base(), fd, ssl, early, worker->opts().timeout, 2.0),
      worker_(worker),
      peer_(std::move(peer)),
      tracer_(stderr, peer_),
      spdy_version_(version),
      verbose_(worker->opts().verbose),
      windows_(worker->opts().window),
      held_limit_(worker->opts().window != 0 ? worker->opts().window
                                             : progs::WindowLimits().connection_initial),
      proxied_(worker->pool() != nullptr) {
  // Only a completed frame counts as progress for the timeout, so a client
  // dribbling bytes of a frame cannot keep the connection (and its
  // descriptor) forever.
  set_progress_by_frames(true);
}

void SpdyConn::on_input(const uint8_t *, size_t length) {
  WorkerStats::inc(worker_->stats().bytes_in, length);
}

SpdyConn::~SpdyConn() {
  // Exchanges end before the session goes.
  streams_.clear();
  unsent_pushes_.clear();
  dropped_.clear();
}

SpdyStream *SpdyConn::find(int32_t stream_id) {
  auto it = streams_.find(stream_id);
  return it == streams_.end() ? nullptr : it->second.get();
}

void SpdyConn::begin() {
  uint16_t version = spdy_version_;
  // The session's callbacks are this object's members of the same names;
  // its user_data is the progs::Connection this is.
  if (!start_session(version, true, quilex::callbacks_for<SpdyConn, progs::Connection>())) return;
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

// Announces the end with GOAWAY and does not close the connection itself, so streams already open
// can still finish. Without a session there is nobody to tell, and the connection is closed
// directly.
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
  std::string note;
  if (!worker_->opts().quiet) {  // words for the log line only
    if (s.pushed) note = " push";
    if (s.exchange != nullptr) note += s.exchange->log_note();
  }
  worker_->access_log(peer_, progs::proto_name(version()), s.request.method, s.request.path,
                      s.status, s.sent, s.start,
                      rst_status != 0 ? progs::rst_status_name(rst_status) : nullptr, note,
                      &s.request);
}

// ---- Requests ----------------------------------------------------------------

void SpdyConn::on_syn_stream(const quilex_syn_stream &syn) {
  auto s = std::make_unique<SpdyStream>(this, syn.stream_id);
  s->start = progs::now_seconds();
  s->pri = syn.pri;
  Request &req = s->request;
  req.proto = progs::proto_name(version());
  req.peer = peer_;
  req.scheme = ssl() != nullptr ? "https" : "http";
  req.has_body = (syn.hd.flags & QUILEX_FLAG_FIN) == 0;
  read_spdy_request_headers(syn.nv, req);
  SpdyStream *raw = s.get();
  streams_[syn.stream_id] = std::move(s);
  WorkerStats &st = worker_->stats();
  WorkerStats::inc(st.streams_open);
  WorkerStats::inc(st.requests);
  raw->exchange = worker_->handler().start(raw->request, *raw);
  if (raw->exchange == nullptr) {
    raw->abort(Responder::Abort::kServerError);
  } else if (raw->body_waiting && submit_body(raw) != 0) {
    quilex_submit_rst_stream(session(), raw->stream_id, QUILEX_INTERNAL_ERROR);
  }
}

int SpdyConn::submit_body(SpdyStream *s) {
  s->body_waiting = false;
  uint8_t flags = s->with_trailers ? 0 : QUILEX_FLAG_FIN;
  if (!s->with_trailers && start_file_body(s)) {
    quilex_data_writer w;
    w.source.ptr = nullptr;
    w.length_callback = file_length_cb;
    w.write_callback = file_write_cb;
    return quilex_submit_data_writer(session(), s->stream_id, flags, &w);
  }
  quilex_data_provider prd;
  prd.source.ptr = nullptr;
  prd.read_callback = body_read_cb;
  return quilex_submit_data(session(), s->stream_id, flags, &prd);
}

bool SpdyConn::start_file_body(SpdyStream *s) {
  int fd = -1;
  uint64_t offset = 0, length = 0;
  if (s->exchange == nullptr || !s->exchange->file_run(&fd, &offset, &length)) return false;
  s->file = std::make_unique<SpdyStream::FileBody>();
  s->file->fd = fd;
  s->file->next = offset;
  s->file->unsized = length;
  return true;
}

ssize_t SpdyConn::file_length_cb(quilex_session *, int32_t stream_id, size_t max, int *eof,
                                 quilex_data_source *, void *user_data) {
  SpdyConn *c = conn_of(user_data);
  SpdyStream *s = c->find(stream_id);
  if (s == nullptr || s->file == nullptr) return QUILEX_ERR_TEMPORAL_CALLBACK_FAILURE;
  SpdyStream::FileBody &f = *s->file;
  uint64_t n = std::min<uint64_t>({f.unsized, max, progs::FileFrame::kMaxBytes - kDataHead});
  if (n < f.unsized && n + kDataHead >= kFrameBlock) {
    n = (n + kDataHead) / kFrameBlock * kFrameBlock - kDataHead;
  }
  // Nothing may be sent now: the body goes on.
  if (n == 0) return 0;
  // The payload is read now, before the frame is committed: a file that
  // shrank since it was opened cannot fill the body its content-length
  // promised, and its stream is reset (INTERNAL_ERROR) rather than ended
  // short.
  if (!f.frame.read(f.fd, f.next, static_cast<size_t>(n), kDataHead)) {
    return QUILEX_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  f.next += n;
  f.unsized -= n;
  if (f.unsized == 0) {
    s->body_eof = true;
    *eof = 1;
  }
  return static_cast<ssize_t>(n);
}

// The frame file_length_cb read goes out whole (head and payload) or not
// at all, so the library always offers the whole frame.
ssize_t SpdyConn::file_write_cb(quilex_session *, int32_t stream_id, const uint8_t *head,
                                size_t head_length, size_t, quilex_data_source *,
                                void *user_data) {
  SpdyConn *c = conn_of(user_data);
  SpdyStream *s = c->find(stream_id);
  if (s == nullptr || s->file == nullptr) return QUILEX_ERR_CALLBACK_FAILURE;
  ssize_t r = c->write_file_frame(std::span<const uint8_t>(head, head_length), s->file->frame);
  if (r == 0) return QUILEX_ERR_WOULD_BLOCK;
  if (r < 0) return QUILEX_ERR_CALLBACK_FAILURE;
  return r;
}

void SpdyConn::on_settings(const quilex_settings &settings) {
  for (size_t i = 0; i < settings.niv; ++i) {
    if (settings.iv[i].settings_id == QUILEX_SETTINGS_MAX_CONCURRENT_STREAMS) {
      peer_max_streams_ = settings.iv[i].value;
    }
  }
}

// ---- Session events ----------------------------------------------------------

ssize_t SpdyConn::on_send(quilex::SessionRef session, std::span<const uint8_t> data) {
  return progs::Connection::send_callback(session.get(), data.data(), data.size(), 0,
                                          static_cast<progs::Connection *>(this));
}

void SpdyConn::on_control_recv(quilex::SessionRef, int type, quilex_frame &frame) {
  if (verbose_) tracer_.control("recv", type, &frame);
  if (type == QUILEX_PING) windows_.ping_received(frame.ping.unique_id, progs::now_seconds());
  if (type == QUILEX_GOAWAY) progs::bump(worker_->stats().goaways_received);
  if (type == QUILEX_SYN_STREAM) on_syn_stream(frame.syn_stream);
  if (type == QUILEX_SETTINGS) on_settings(frame.settings);
}

void SpdyConn::on_invalid_control_recv(quilex::SessionRef, int type, quilex_frame &frame,
                                       uint32_t status) {
  worker_->stats().error(ErrorKind::kProtocol);
  if (!verbose_) return;
  std::string note = std::string("refused, answered ") + progs::rst_status_name(status);
  tracer_.control("recv", type, &frame, note.c_str());
}

void SpdyConn::on_data_recv(quilex::SessionRef, uint8_t flags, int32_t stream_id,
                            int32_t length) {
  if (verbose_) tracer_.data("recv", flags, stream_id, length);
}

void SpdyConn::on_control_send(quilex::SessionRef, int type, quilex_frame &frame) {
  if (verbose_) tracer_.control("send", type, &frame);
  if (type == QUILEX_PING) windows_.ping_sent(frame.ping.unique_id, progs::now_seconds());
  WorkerStats &st = worker_->stats();
  if (type == QUILEX_GOAWAY) progs::bump(st.goaways_sent);
  if (type == QUILEX_RST_STREAM && frame.rst_stream.status_code == QUILEX_REFUSED_STREAM) {
    progs::bump(st.refused_streams);
  }
  if (type == QUILEX_SYN_STREAM) on_syn_stream_sent(frame.syn_stream);
}

void SpdyConn::on_control_not_send(quilex::SessionRef, int type, quilex_frame &frame, int error) {
  if (verbose_) {
    std::string note = std::string("not sent: ") + quilex_strerror(error);
    tracer_.control("send", type, &frame, note.c_str());
  }
  if (type == QUILEX_SYN_STREAM) on_syn_stream_not_sent(frame.syn_stream);
}

void SpdyConn::on_control_parse_error(quilex::SessionRef, int type,
                                      std::span<const uint8_t> head,
                                      std::span<const uint8_t> payload, int error) {
  worker_->stats().error(ErrorKind::kProtocol);
  if (!verbose_) return;
  std::string note = std::string(progs::frame_type_name(type)) +
                     " could not be parsed: " + quilex_strerror(error);
  tracer_.raw_control("recv", head.data(), head.size(), payload.size(), note.c_str());
}

void SpdyConn::on_unknown_control_recv(quilex::SessionRef, std::span<const uint8_t> head,
                                       std::span<const uint8_t> payload) {
  if (verbose_) {
    tracer_.raw_control("recv", head.data(), head.size(), payload.size(), "unknown type, ignored");
  }
}

void SpdyConn::on_data_chunk_recv(quilex::SessionRef, uint8_t, int32_t stream_id,
                                  std::span<const uint8_t> data) {
  size_t len = data.size();
  SpdyStream *s = find(stream_id);
  double now = progs::now_seconds();
  if (s == nullptr || s->exchange == nullptr) {
    // Nobody wants these bytes; the window they took is given back.
    windows_.consumed(stream_id, len, now);
    windows_.received(now);
    return;
  }
  s->unconsumed += len;
  // Body bytes keep the connection window shut too until the exchange has
  // used them, so a client cannot make the server hold more than it.
  windows_.held(len);
  windows_.received(now);
  s->exchange->on_body(data);
}

void SpdyConn::on_request_recv(quilex::SessionRef, int32_t stream_id) {
  SpdyStream *s = find(stream_id);
  if (s != nullptr && s->exchange != nullptr) s->exchange->on_body_end();
}

void SpdyConn::on_data_send(quilex::SessionRef, uint8_t flags, int32_t stream_id,
                            int32_t length) {
  if (verbose_) tracer_.data("send", flags, stream_id, length);
  WorkerStats::inc(worker_->stats().bytes_out, static_cast<uint64_t>(length));
  SpdyStream *s = find(stream_id);
  if (s == nullptr) return;
  if (length > 0) s->sent += static_cast<uint64_t>(length);
  if (flags & QUILEX_FLAG_FIN) s->finished = true;
  if (s->body_eof && s->with_trailers && !s->trailers_sent && s->exchange != nullptr) {
    submit_trailers(session(), s);
  }
}

void SpdyConn::on_stream_close(quilex::SessionRef, int32_t stream_id, uint32_t status) {
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) {
    windows_.stream_closed(stream_id);
    return;
  }
  std::unique_ptr<SpdyStream> s = std::move(it->second);
  streams_.erase(it);
  WorkerStats &st = worker_->stats();
  WorkerStats::dec(st.streams_open);
  if (status != QUILEX_OK) st.error(ErrorKind::kReset);
  if (s->pushed && status == QUILEX_CANCEL && !s->finished) {
    // Closed with its cancelled request, inside the session only: the
    // client learns that the push is off too, so it does not wait for the
    // rest.
    quilex_submit_rst_stream(session(), stream_id, QUILEX_CANCEL);
  }
  log_stream(*s, status);
  // Bytes the exchange never used still hold the connection's window.
  if (s->unconsumed > 0) {
    windows_.consumed(stream_id, static_cast<size_t>(s->unconsumed), progs::now_seconds());
  }
  s->unconsumed = 0;
  windows_.stream_closed(stream_id);
  if (s->pushed && open_pushes_ > 0) --open_pushes_;
  end_pushes_of(s.get());
  if (s->exchange != nullptr) {
    s->exchange->on_close(status == QUILEX_OK ? CloseReason::kComplete : CloseReason::kReset);
  }
}

// ---- Server push ---------------------------------------------------------------

bool SpdyConn::offer_push(SpdyStream *s, std::string_view path) {
  if (!worker_->opts().push || version() < QUILEX_PROTO_SPDY3 || peer_max_streams_ == 0 ||
      s->pushed || s->status != 0 || s->held != nullptr || s->finished || session() == nullptr ||
      closed()) {
    return false;
  }
  if (path.empty() || path.front() != '/') return false;
  if (s->pushes_offered >= kMaxPushesPerResponse) return false;
  // The client's stream limit counts the streams this side opens.
  if (open_pushes_ >= peer_max_streams_) return false;
  std::string url = s->request.scheme + "://" + s->request.authority + std::string(path);
  if (!pushed_urls_.insert(url).second) return false;  // once per connection
  auto owned = std::make_unique<SpdyStream>(this, 0);
  SpdyStream *p = owned.get();
  p->pushed = true;
  p->parent = s;
  p->assoc_id = s->stream_id;
  uint8_t lowest = quilex_session_get_pri_lowest(session());
  p->pri = s->pri < lowest ? static_cast<uint8_t>(s->pri + 1) : lowest;
  p->start = progs::now_seconds();
  // The handler sees the push as a GET with the request's own fields
  // (cookies, accept-encoding, user agent), without those of its body.
  Request &req = p->request;
  req.method = "GET";
  req.path = path;
  req.authority = s->request.authority;
  req.scheme = s->request.scheme;
  req.proto = s->request.proto;
  req.peer = s->request.peer;
  for (const auto &f : s->request.headers) {
    if (f.first != "content-type" && f.first != "content-length" && f.first != "expect") {
      req.headers.push_back(f);
    }
  }
  s->pushes.push_back(p);
  ++s->pushes_offered;
  ++open_pushes_;
  unsent_pushes_.push_back(std::move(owned));
  // The handler may answer at once, even drop the push: the stream stays
  // alive until the event loop frees it.
  std::unique_ptr<Exchange> ex = worker_->handler().start(p->request, *p);
  p->exchange = std::move(ex);
  if (p->exchange == nullptr && !p->dropped) drop_push(p);
  return true;
}

// The pushed resource's head is ready: announce it with everything a
// client needs in the SYN_STREAM (its URL, and the response's status,
// version and fields).  Only complete 200 responses are worth pushing;
// anything else the client can still ask for itself.
void SpdyConn::announce_push(SpdyStream *p, int status, progs::HeaderList &headers,
                             bool with_body, bool with_trailers) {
  if (p->parent == nullptr || status != 200) {
    drop_push(p);
    return;
  }
  progs::HeaderList &h = headers;
  h.add(":scheme", p->request.scheme);
  h.add(":host", p->request.authority);
  h.add(":path", p->request.path);
  // Not required for a push, but some clients want a request method with
  // the URL of every stream.
  h.add(":method", "GET");
  build_head(h, status, spdy_version_);
  p->status = status;
  p->push_body = with_body;
  p->with_trailers = with_body && with_trailers;
  p->syn_submitted = true;
  if (quilex_submit_syn_stream(session(), QUILEX_FLAG_UNIDIRECTIONAL, p->assoc_id, p->pri,
                               h.nv(), p) != 0) {
    p->syn_submitted = false;
    drop_push(p);
    return;
  }
  kick();
}

void SpdyConn::abort_push(SpdyStream *p) {
  if (p->syn_submitted) {
    p->reset_on_open = true;
  } else {
    drop_push(p);
  }
}

std::unique_ptr<SpdyStream> SpdyConn::take_unsent(SpdyStream *p) {
  auto it = std::find_if(unsent_pushes_.begin(), unsent_pushes_.end(),
                         [p](const std::unique_ptr<SpdyStream> &u) { return u.get() == p; });
  if (it == unsent_pushes_.end()) return nullptr;
  std::unique_ptr<SpdyStream> owned = std::move(*it);
  unsent_pushes_.erase(it);
  return owned;
}

void SpdyConn::drop_push(SpdyStream *p) {
  if (p->dropped) return;
  if (p->syn_submitted) {
    // The session still holds its SYN_STREAM: reset it if it goes out
    // (on_syn_stream_sent), forget it if it does not (not_sent).
    p->reset_on_open = true;
    return;
  }
  std::unique_ptr<SpdyStream> owned = take_unsent(p);
  if (owned == nullptr) return;
  p->dropped = true;
  if (open_pushes_ > 0) --open_pushes_;
  push_settled(p);
  dropped_.push_back(std::move(owned));
  kick();
}

void SpdyConn::push_settled(SpdyStream *p) {
  SpdyStream *parent = p->parent;
  if (parent == nullptr) return;
  // Settled pushes go their own way: the request may close (and be freed)
  // before them.
  std::erase(parent->pushes, p);
  p->parent = nullptr;
  if (parent->pushes.empty() && parent->held != nullptr && !parent->finished) {
    std::unique_ptr<SpdyStream::HeldHead> head = std::move(parent->held);
    parent->submit(head->status, head->headers, head->with_body, head->with_trailers);
  }
  kick();
}

void SpdyConn::end_pushes_of(SpdyStream *s) {
  std::vector<SpdyStream *> pushes = std::move(s->pushes);
  s->pushes.clear();
  s->held.reset();
  for (SpdyStream *p : pushes) {
    p->parent = nullptr;
    drop_push(p);
  }
}

void SpdyConn::on_syn_stream_sent(const quilex_syn_stream &syn) {
  auto *p = static_cast<SpdyStream *>(quilex_session_get_stream_user_data(session(), syn.stream_id));
  if (p == nullptr) return;
  std::unique_ptr<SpdyStream> owned = take_unsent(p);
  if (owned == nullptr) return;
  p->stream_id = syn.stream_id;
  p->syn_submitted = false;
  streams_[p->stream_id] = std::move(owned);
  WorkerStats::inc(worker_->stats().streams_open);
  if (p->reset_on_open) {
    // Its exchange failed after the head, before the SYN_STREAM left.
    quilex_submit_rst_stream(session(), p->stream_id, QUILEX_INTERNAL_ERROR);
  } else if (!(syn.hd.flags & QUILEX_FLAG_FIN)) {
    quilex_data_provider end;
    end.source.ptr = nullptr;
    end.read_callback = empty_read_cb;
    int rv = p->push_body ? submit_body(p)
                          : quilex_submit_data(session(), p->stream_id, QUILEX_FLAG_FIN, &end);
    if (rv != 0) quilex_submit_rst_stream(session(), p->stream_id, QUILEX_INTERNAL_ERROR);
  }
  push_settled(p);
}

void SpdyConn::on_syn_stream_not_sent(const quilex_syn_stream &syn) {
  if (syn.assoc_stream_id == 0) return;
  // A push that can no longer be announced (its request closed first, or
  // the session is going away).  No stream was opened for it, so it is
  // found by its request and path.
  std::string_view path = progs::nv_find(syn.nv, ":path").value_or("");
  for (const auto &u : unsent_pushes_) {
    SpdyStream *p = u.get();
    if (p->syn_submitted && p->assoc_id == syn.assoc_stream_id && p->request.path == path) {
      p->syn_submitted = false;
      drop_push(p);
      return;
    }
  }
}

void SpdyConn::free_dropped() {
  std::vector<std::unique_ptr<SpdyStream>> dropped = std::move(dropped_);
  dropped_.clear();
  for (auto &p : dropped) {
    if (p->exchange != nullptr) p->exchange->on_close(CloseReason::kReset);
  }
}

void SpdyConn::on_closed() {
  // Streams still open when the connection ends are logged as reset.
  std::map<int32_t, std::unique_ptr<SpdyStream>> streams;
  streams.swap(streams_);
  for (auto &[id, s] : streams) {
    log_stream(*s, QUILEX_CANCEL);
    WorkerStats::dec(worker_->stats().streams_open);
    s->pushes.clear();
    if (s->exchange != nullptr) s->exchange->on_close(CloseReason::kConnectionGone);
  }
  for (auto &p : unsent_pushes_) {
    if (p->exchange != nullptr) p->exchange->on_close(CloseReason::kConnectionGone);
  }
  free_dropped();
  streams.clear();
  unsent_pushes_.clear();
  const std::string &why = close_reason();
  const Options &o = worker_->opts();
  if (o.verbose || (!why.empty() && why != "connection closed by peer" &&
                    why != progs::kEvictedReason && !o.quiet)) {
    fprintf(stderr, "quilex-server: %s: connection closed%s%s\n", peer_.c_str(),
            why.empty() ? "" : ": ", why.c_str());
  }
  if (why.rfind("timed out", 0) == 0) worker_->stats().error(ErrorKind::kTimeout);
  if (why.rfind("session error", 0) == 0) worker_->stats().error(ErrorKind::kProtocol);
  worker_->connection_closed(this);
}

}  // namespace qserver
