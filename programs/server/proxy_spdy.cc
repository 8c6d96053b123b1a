// SPDX-License-Identifier: MIT
#include "proxy_spdy.h"

#include "local_response.h"
#include "progs_util.h"

#include <algorithm>
#include <cstring>

namespace proxy {

namespace {
bool response_has_body(const std::string &method, int status);
}  // namespace

struct SpdyProxy::Stream {
  int32_t id = 0;  // 0: a push whose SYN_STREAM has not been sent
  uint8_t pri = 0;
  std::unique_ptr<Observer> observer;
  std::unique_ptr<Exchange> x;
  StreamRecord rec;
  std::string scheme, authority;
  FieldList request_headers;  // for the fetches of its pushes
  // A response the proxy makes itself (400, 502, 504).
  std::string local_body;
  size_t local_offset = 0;
  bool local = false;
  bool responded = false;  // SYN_REPLY (or a push's HEADERS) submitted
  bool deferred = false;   // its DATA item waits for resume_data
  bool finished = false;   // last DATA written, or reset
  size_t unconsumed = 0;   // request body bytes received, not yet used
  // Server push.
  Stream *parent = nullptr;      // the request a push belongs to
  int32_t assoc_id = 0;          // its stream ID
  bool syn_submitted = false;    // a push's SYN_STREAM is queued
  std::vector<Stream *> pushes;  // pushes of this request not yet announced
  size_t unannounced = 0;        // their number
  bool pushes_started = false;
  bool head_waiting = false;     // the response waits for its pushes' announcements
  BackendResponseHead waiting_head;
};

class SpdyProxy::Observer : public ExchangeObserver {
 public:
  Observer(SpdyProxy *proxy, Stream *stream) : proxy_(proxy), stream_(stream) {}
  void on_head(const BackendResponseHead &head) override {
    proxy_->submit_backend_head(stream_, head);
    proxy_->host_->proxy_pump_soon();
  }
  void on_body_ready() override {
    proxy_->body_ready(stream_);
    proxy_->host_->proxy_pump_soon();
  }
  void on_failed(BackendFailure f) override {
    proxy_->backend_failed(stream_, f);
    proxy_->host_->proxy_pump_soon();
  }
  void on_body_sent(size_t n) override {
    proxy_->report_used(stream_, n);
    proxy_->host_->proxy_pump_soon();
  }

 private:
  SpdyProxy *proxy_;
  Stream *stream_;
};

SpdyProxy::SpdyProxy(SpdyProxyHost *host, BackendPool *pool, ProxyOptions opts,
                     uint16_t version, std::string client, bool tls)
    : host_(host), pool_(pool), opts_(opts), version_(version) {
  fwd_.client_address = std::move(client);
  fwd_.proto = tls ? "https" : "http";
}

SpdyProxy::~SpdyProxy() {
  // Exchanges first: none may call back into a half-destroyed proxy.
  for (auto &[id, s] : streams_) s->x.reset();
  for (auto &s : unsent_pushes_) s->x.reset();
  for (auto &s : closed_) s->x.reset();
}

SpdyProxy::Stream *SpdyProxy::find(int32_t stream_id) {
  auto it = streams_.find(stream_id);
  return it == streams_.end() ? nullptr : it->second.get();
}

void SpdyProxy::on_control_recv(int type, const quilex_frame *frame) {
  if (type == QUILEX_SYN_STREAM) {
    start_request(frame->syn_stream);
  } else if (type == QUILEX_SETTINGS) {
    for (size_t i = 0; i < frame->settings.niv; ++i) {
      if (frame->settings.iv[i].settings_id == QUILEX_SETTINGS_MAX_CONCURRENT_STREAMS) {
        peer_max_streams_ = frame->settings.iv[i].value;
      }
    }
  }
}

void SpdyProxy::start_request(const quilex_syn_stream &syn) {
  auto owned = std::make_unique<Stream>();
  Stream *s = owned.get();
  s->id = syn.stream_id;
  s->pri = syn.pri;
  s->rec.start = progs::now_seconds();
  s->rec.method = std::string(progs::nv_find(syn.nv, ":method").value_or(""));
  s->rec.path = std::string(progs::nv_find(syn.nv, ":path").value_or(""));
  streams_[s->id] = std::move(owned);
  std::string error;
  std::optional<BackendRequest> req =
      request_from_spdy(syn.nv, (syn.hd.flags & QUILEX_FLAG_FIN) == 0, &error);
  if (!req) {
    respond_local(s, 400);
    return;
  }
  s->scheme = req->scheme.empty() ? fwd_.proto : req->scheme;
  s->authority = req->host.empty() ? pool_->target().authority : req->host;
  s->request_headers = req->headers;
  s->observer = std::make_unique<Observer>(this, s);
  s->x = std::make_unique<Exchange>(s->observer.get(),
                                    backend_request_head(*req, fwd_, pool_->target().authority),
                                    req->framing, req->content_length, req->head);
  pool_->start(s->x.get());
}

void SpdyProxy::report_used(Stream *s, size_t n) {
  n = std::min(n, s->unconsumed);
  s->unconsumed -= n;
  if (n > 0) consume_.emplace_back(s->id, n);
}

void SpdyProxy::on_data_chunk(int32_t stream_id, const uint8_t *data, size_t len) {
  Stream *s = find(stream_id);
  if (s == nullptr) {
    consume_.emplace_back(stream_id, len);  // nobody wants these bytes
    host_->proxy_pump_soon();
    return;
  }
  s->unconsumed += len;
  Exchange::Write w = Exchange::Write::kDropped;
  if (s->x != nullptr && !s->local) w = s->x->write_body(data, len);
  if (w == Exchange::Write::kQueued) return;  // counted once it reaches the backend
  report_used(s, len);
  if (w == Exchange::Write::kRefused && !s->local && !s->finished) {
    // More body than the request declared.
    s->x->cancel();
    s->finished = true;
    quilex_submit_rst_stream(host_->proxy_session(), stream_id, QUILEX_PROTOCOL_ERROR);
  }
  host_->proxy_pump_soon();
}

void SpdyProxy::on_request(int32_t stream_id) {
  Stream *s = find(stream_id);
  if (s == nullptr || s->x == nullptr || s->local || s->finished) return;
  if (!s->x->end_body()) {
    // Less body than the request declared.
    s->finished = true;
    quilex_submit_rst_stream(host_->proxy_session(), stream_id, QUILEX_PROTOCOL_ERROR);
    host_->proxy_pump_soon();
  }
}

ssize_t SpdyProxy::read_cb(quilex_session *, int32_t stream_id, uint8_t *buf, size_t length,
                           int *eof, quilex_data_source *source, void *) {
  auto *self = static_cast<SpdyProxy *>(source->ptr);
  Stream *s = self->find(stream_id);
  if (s == nullptr) return QUILEX_ERR_TEMPORAL_CALLBACK_FAILURE;
  if (s->local) {
    size_t n = std::min(length, s->local_body.size() - s->local_offset);
    memcpy(buf, s->local_body.data() + s->local_offset, n);
    s->local_offset += n;
    if (s->local_offset == s->local_body.size()) *eof = 1;
    return static_cast<ssize_t>(n);
  }
  if (s->x == nullptr) return QUILEX_ERR_TEMPORAL_CALLBACK_FAILURE;
  bool end = false;
  size_t n = s->x->read_body(buf, length, &end);
  if (end) *eof = 1;
  if (n == 0 && !end) {
    s->deferred = true;
    return QUILEX_ERR_DEFERRED;
  }
  return static_cast<ssize_t>(n);
}

void SpdyProxy::respond_local(Stream *s, int status) {
  s->local = true;
  s->responded = true;
  s->rec.status = status;
  // The same response the other front ends make (local_response.h).
  std::string line = qserver::status_line(status);
  s->local_body = line + "\n";
  progs::HeaderList h;
  h.add(":status", line);
  h.add(":version", "HTTP/1.1");
  h.add("content-type", "text/plain; charset=utf-8");
  h.add("content-length", std::to_string(s->local_body.size()));
  qserver::add_response_fields(h);
  quilex_data_provider prd;
  prd.source.ptr = this;
  prd.read_callback = read_cb;
  bool body = s->rec.method != "HEAD";
  if (quilex_submit_response(host_->proxy_session(), s->id, h.nv(), body ? &prd : nullptr) != 0) {
    quilex_submit_rst_stream(host_->proxy_session(), s->id, QUILEX_INTERNAL_ERROR);
  }
}

namespace {
// Statuses without a body, and HEAD, end the stream with the head.
bool response_has_body(const std::string &method, int status) {
  return method != "HEAD" && status != 204 && status != 304;
}
}  // namespace

void SpdyProxy::submit_backend_head(Stream *s, const BackendResponseHead &head) {
  if (s->finished) return;
  if (s->rec.pushed) {
    announce_push(s, head);
    return;
  }
  if (!s->pushes_started) {
    s->pushes_started = true;
    start_pushes(s, head);
    if (s->unannounced > 0) {
      // Pushes are announced before the response that names them, so a
      // client never requests what is about to be pushed.
      s->head_waiting = true;
      s->waiting_head = head;
      return;
    }
  }
  FieldList fields = spdy_response_headers(head);
  progs::HeaderList h;
  for (auto &[name, value] : fields) h.add(std::move(name), std::move(value));
  s->rec.status = head.status;
  s->responded = true;
  quilex_data_provider prd;
  prd.source.ptr = this;
  prd.read_callback = read_cb;
  bool body = response_has_body(s->rec.method, head.status);
  if (quilex_submit_response(host_->proxy_session(), s->id, h.nv(), body ? &prd : nullptr) != 0) {
    s->finished = true;
    s->x->cancel();
    quilex_submit_rst_stream(host_->proxy_session(), s->id, QUILEX_INTERNAL_ERROR);
  }
}

void SpdyProxy::start_pushes(Stream *s, const BackendResponseHead &head) {
  if (!opts_.push || version_ < QUILEX_PROTO_SPDY3 || peer_max_streams_ == 0) return;
  std::vector<std::string> paths = push_paths(head.headers, s->scheme, s->authority, s->rec.path);
  uint8_t lowest = quilex_session_get_pri_lowest(host_->proxy_session());
  uint8_t pri = s->pri < lowest ? static_cast<uint8_t>(s->pri + 1) : lowest;
  size_t made = 0;
  for (const std::string &path : paths) {
    if (made == opts_.max_pushes_per_response) break;
    // The client's stream limit counts the streams this side opens.
    if (open_pushes_ >= peer_max_streams_) break;
    std::string url = s->scheme + "://" + s->authority + path;
    if (!pushed_urls_.insert(url).second) continue;  // once per connection
    auto owned = std::make_unique<Stream>();
    Stream *p = owned.get();
    p->parent = s;
    p->assoc_id = s->id;
    p->pri = pri;
    p->rec.method = "GET";
    p->rec.path = path;
    p->rec.pushed = true;
    p->rec.start = progs::now_seconds();
    p->scheme = s->scheme;
    p->authority = s->authority;
    // The backend sees the push as a GET with the request's own headers
    // (cookies, accept-encoding, user agent), without its body.
    BackendRequest req;
    req.method = "GET";
    req.target = path;
    req.host = s->authority;
    for (const auto &f : s->request_headers) {
      if (!name_equal(f.first, "content-type")) req.headers.push_back(f);
    }
    p->observer = std::make_unique<Observer>(this, p);
    p->x = std::make_unique<Exchange>(p->observer.get(),
                                      backend_request_head(req, fwd_, pool_->target().authority),
                                      BodyFraming::kNone, 0, false);
    s->pushes.push_back(p);
    ++s->unannounced;
    ++open_pushes_;
    ++made;
    unsent_pushes_.push_back(std::move(owned));
    pool_->start(p->x.get());
  }
}

// The pushed resource's head arrived: announce it with everything a client
// needs in the SYN_STREAM (its URL, and the response's status, version and
// headers).  Only complete 200 responses are worth pushing; anything else
// the client can still ask for itself.
void SpdyProxy::announce_push(Stream *p, const BackendResponseHead &head) {
  if (p->parent == nullptr || head.status != 200) {
    withdraw_push(p);
    return;
  }
  progs::HeaderList h;
  h.add(":scheme", p->scheme);
  h.add(":host", p->authority);
  h.add(":path", p->rec.path);
  // Not required for a push, but some clients want a request method with
  // the URL of every stream.
  h.add(":method", "GET");
  for (auto &[name, value] : spdy_response_headers(head)) h.add(std::move(name), std::move(value));
  p->rec.status = head.status;
  p->syn_submitted = true;
  if (quilex_submit_syn_stream(host_->proxy_session(), QUILEX_FLAG_UNIDIRECTIONAL, p->assoc_id,
                               p->pri, h.nv(), p) != 0) {
    p->syn_submitted = false;
    withdraw_push(p);
  }
}

// A push that will not be announced: its fetch stops, and its request no
// longer waits for it.
void SpdyProxy::withdraw_push(Stream *p) {
  if (p->x != nullptr) p->x->cancel();
  p->finished = true;
  if (p->syn_submitted) return;  // the library still holds its SYN_STREAM
  auto it = std::find_if(unsent_pushes_.begin(), unsent_pushes_.end(),
                         [p](const std::unique_ptr<Stream> &u) { return u.get() == p; });
  if (it == unsent_pushes_.end()) return;
  closed_.push_back(std::move(*it));
  unsent_pushes_.erase(it);
  if (open_pushes_ > 0) --open_pushes_;
  push_settled(p);
}

// One push of a request is announced or withdrawn; when none is left
// pending, the request's own response goes out.
void SpdyProxy::push_settled(Stream *p) {
  Stream *parent = p->parent;
  if (parent == nullptr) return;
  // Settled pushes go their own way: the request may close (and be
  // freed) before them.
  std::erase(parent->pushes, p);
  p->parent = nullptr;
  if (parent->unannounced > 0) --parent->unannounced;
  if (parent->unannounced == 0 && parent->head_waiting && !parent->finished) {
    parent->head_waiting = false;
    BackendResponseHead head = std::move(parent->waiting_head);
    submit_backend_head(parent, head);
  }
  host_->proxy_pump_soon();
}

void SpdyProxy::on_control_send(int type, const quilex_frame *frame) {
  if (type != QUILEX_SYN_STREAM) return;
  auto *p = static_cast<Stream *>(
      quilex_session_get_stream_user_data(host_->proxy_session(), frame->syn_stream.stream_id));
  auto it = std::find_if(unsent_pushes_.begin(), unsent_pushes_.end(),
                         [p](const std::unique_ptr<Stream> &u) { return u.get() == p; });
  if (p == nullptr || it == unsent_pushes_.end()) return;
  p->id = frame->syn_stream.stream_id;
  streams_[p->id] = std::move(*it);
  unsent_pushes_.erase(it);
  p->responded = true;
  if (p->finished) {
    // Its fetch failed after the head, before the SYN_STREAM left.
    quilex_submit_rst_stream(host_->proxy_session(), p->id, QUILEX_INTERNAL_ERROR);
  } else if (!(frame->syn_stream.hd.flags & QUILEX_FLAG_FIN)) {
    quilex_data_provider prd;
    prd.source.ptr = this;
    prd.read_callback = read_cb;
    if (quilex_submit_data(host_->proxy_session(), p->id, QUILEX_FLAG_FIN, &prd) != 0) {
      p->finished = true;
      p->x->cancel();
      quilex_submit_rst_stream(host_->proxy_session(), p->id, QUILEX_INTERNAL_ERROR);
    }
  }
  push_settled(p);
}

void SpdyProxy::on_control_not_send(int type, const quilex_frame *frame, int) {
  if (type != QUILEX_SYN_STREAM || frame->syn_stream.assoc_stream_id == 0) return;
  // A push that can no longer be announced (its request closed first, or
  // the session is going away).  No stream was opened for it, so it is
  // found by its request and path.
  std::string_view path = progs::nv_find(frame->syn_stream.nv, ":path").value_or("");
  for (auto it = unsent_pushes_.begin(); it != unsent_pushes_.end(); ++it) {
    Stream *p = it->get();
    if (!p->syn_submitted || p->assoc_id != frame->syn_stream.assoc_stream_id ||
        p->rec.path != path) {
      continue;
    }
    if (p->x != nullptr) p->x->cancel();
    std::unique_ptr<Stream> owned = std::move(*it);
    unsent_pushes_.erase(it);
    if (open_pushes_ > 0) --open_pushes_;
    push_settled(p);
    closed_.push_back(std::move(owned));
    return;
  }
}

void SpdyProxy::body_ready(Stream *s) {
  if (s->deferred && s->id != 0 && !s->finished) {
    s->deferred = false;
    quilex_session_resume_data(host_->proxy_session(), s->id);
  }
}

void SpdyProxy::backend_failed(Stream *s, BackendFailure f) {
  s->rec.failure = backend_failure_name(f);
  if (s->finished) return;
  if (s->rec.pushed && s->id == 0) {
    withdraw_push(s);
    return;
  }
  if (f == BackendFailure::kBrokenBody || s->responded || s->rec.pushed) {
    // Once the head is out, only a reset can tell the client the body is
    // cut.
    s->finished = true;
    if (s->x != nullptr) s->x->cancel();
    quilex_submit_rst_stream(host_->proxy_session(), s->id, QUILEX_INTERNAL_ERROR);
    return;
  }
  // Pushes never announced do not hold the error page back.
  s->head_waiting = false;
  end_pushes_of(s);
  respond_local(s, f == BackendFailure::kTimeout ? 504 : 502);
}

void SpdyProxy::on_data_send(uint8_t flags, int32_t stream_id, int32_t length) {
  Stream *s = find(stream_id);
  if (s == nullptr) return;
  if (length > 0) s->rec.bytes_sent += static_cast<uint64_t>(length);
  if (flags & QUILEX_FLAG_FIN) s->finished = true;
}

// The request is done with (closed, or answered with an error): pushes not
// yet announced are withdrawn.  Announced ones live on by themselves; the
// library closes them too when the client cancels the request.
void SpdyProxy::end_pushes_of(Stream *s) {
  std::vector<Stream *> pushes = s->pushes;
  s->head_waiting = false;
  for (Stream *p : pushes) {
    if (p->id == 0) withdraw_push(p);
    p->parent = nullptr;
  }
  s->pushes.clear();
}

void SpdyProxy::release(Stream *s, uint32_t rst_status) {
  s->rec.rst_status = rst_status;
  s->finished = true;
  if (s->x != nullptr) {
    s->rec.backend_conn = s->x->connection_id();
    s->rec.backend_seconds = s->x->backend_seconds();
    // A response not read to its end cannot stay on a kept-alive
    // connection: cancelling closes it.
    if (!s->x->finished()) s->x->cancel();
  }
  // Bytes the backend never took still hold the connection's window.
  report_used(s, s->unconsumed);
  host_->proxy_log(s->rec);
  if (s->parent != nullptr) {
    std::erase(s->parent->pushes, s);
    s->parent = nullptr;
  }
  if (s->rec.pushed && open_pushes_ > 0) --open_pushes_;
  end_pushes_of(s);
}

void SpdyProxy::on_stream_close(int32_t stream_id, uint32_t status) {
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return;
  Stream *s = it->second.get();
  if (s->rec.pushed && status == QUILEX_CANCEL && !s->finished) {
    // Closed with its cancelled request, inside the session only: tell the
    // client that the push is off too, so it does not wait for the rest.
    quilex_submit_rst_stream(host_->proxy_session(), stream_id, QUILEX_CANCEL);
  }
  release(s, status);
  closed_.push_back(std::move(it->second));
  streams_.erase(it);
  host_->proxy_pump_soon();
}

void SpdyProxy::on_connection_closed() {
  for (auto &[id, s] : streams_) {
    release(s.get(), QUILEX_CANCEL);
    closed_.push_back(std::move(s));
  }
  streams_.clear();
  for (auto &s : unsent_pushes_) {
    if (s->x != nullptr) s->x->cancel();
    closed_.push_back(std::move(s));
  }
  unsent_pushes_.clear();
  consume_.clear();
}

void SpdyProxy::flush() {
  if (host_->proxy_session() != nullptr) {
    for (const auto &[id, n] : consume_) {
      if (id != 0) host_->proxy_consume(id, n);
    }
  }
  consume_.clear();
  closed_.clear();
}

}  // namespace proxy
