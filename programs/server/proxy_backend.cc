// SPDX-License-Identifier: MIT
#include "proxy_backend.h"

#include "progs_http1.h"
#include "progs_io.h"
#include "progs_util.h"

#include <event2/buffer.h>
#include <event2/dns.h>
#include <event2/util.h>
#include <http_parser.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace proxy {

std::optional<BackendTarget> parse_backend_url(std::string_view url, std::string *error) {
  http_parser_url u;
  http_parser_url_init(&u);
  auto bad = [&](const char *why) -> std::optional<BackendTarget> {
    if (error != nullptr) *error = why;
    return std::nullopt;
  };
  if (http_parser_parse_url(url.data(), url.size(), 0, &u) != 0) return bad("not a URL");
  if (!(u.field_set & (1 << UF_SCHEMA)) || !(u.field_set & (1 << UF_HOST))) {
    return bad("not an absolute URL with a host");
  }
  std::string_view scheme = url.substr(u.field_data[UF_SCHEMA].off, u.field_data[UF_SCHEMA].len);
  if (!name_equal(scheme, "http")) return bad("only http:// backends are supported");
  if ((u.field_set & (1 << UF_PATH)) &&
      url.substr(u.field_data[UF_PATH].off, u.field_data[UF_PATH].len) != "/") {
    return bad("a backend URL has no path");
  }
  if (u.field_set & ((1 << UF_QUERY) | (1 << UF_FRAGMENT) | (1 << UF_USERINFO))) {
    return bad("a backend URL has no query, fragment or user");
  }
  BackendTarget t;
  t.host = url.substr(u.field_data[UF_HOST].off, u.field_data[UF_HOST].len);
  if (u.field_set & (1 << UF_PORT)) {
    if (u.port == 0) return bad("port 0");
    t.port = u.port;
  }
  bool v6 = t.host.find(':') != std::string::npos;
  t.authority = (v6 ? "[" + t.host + "]" : t.host) + ":" + std::to_string(t.port);
  return t;
}

const char *backend_failure_name(BackendFailure f) {
  switch (f) {
    case BackendFailure::kUnavailable: return "unavailable";
    case BackendFailure::kTimeout: return "timeout";
    case BackendFailure::kBrokenBody: return "broken-body";
    case BackendFailure::kInvalidResponse: return "invalid-response";
  }
  return "?";
}

// ---- One connection ------------------------------------------------------

// One TCP connection to the backend, carrying one fetch at a time.  It
// is owned by its pool and deleted only from the pool's reaper event, so a
// callback further up the stack never sees it freed.
// Responses are parsed by the programs' strict HTTP/1.x parser, so that a
// response the proxy would frame differently from its client is refused.
// A backend's head may be larger than what the front end takes from
// clients.
//
// The socket is a progs::Stream: request bytes leave in one write as soon
// as they are queued, the response is read straight into the connection's
// own buffer (one read per readable event, more only when a read filled
// it), and epoll's interest changes only when a write would block or a
// slow client stops reading.
constexpr progs::Http1Parser::Limits kHeadLimits{80 * 1024, 256};
constexpr size_t kReadPiece = 32 * 1024;

// A name being resolved for a connection.  It outlives the connection when
// that closes first (the resolver's answer then goes nowhere): the
// resolver may answer at once, later, or when it is freed.
struct BackendLookup {
  BackendConn *conn;
};

class BackendConn final : public progs::Http1Handler,
                          public progs::Stream::Owner,
                          public progs::Connect::Owner {
 public:
  BackendConn(BackendPool *pool, uint64_t id)
      : pool_(pool),
        id_(id),
        parser_(progs::Http1Parser::Kind::kResponse, this, kHeadLimits),
        connect_(pool->base_, this) {}
  ~BackendConn() override;

  bool open();
  void attach(Fetch *x);
  // The fetch is gone (cancelled, failed, timed out): close.
  void abandon();
  // The fetch's buffer drained: read again (from the loop, not here).
  void want_more() { kick(); }
  // Request bytes of the fetch; they leave at once when the socket takes
  // them.
  void write_out(const char *data, size_t len);
  // The pool is going away: let go of the fetch without a word.
  void abandon_for_shutdown() {
    if (x_ != nullptr) {
      x_->conn_ = nullptr;
      x_->state_ = Fetch::State::kFailed;
      x_ = nullptr;
    }
    closed_ = true;
  }
  uint64_t id() const { return id_; }
  bool closed() const { return closed_; }

 private:
  // progs::Connect::Owner
  void on_connected(evutil_socket_t fd) override;
  void on_connect_failed(bool timed_out, const std::string &error) override;
  // progs::Stream::Owner
  void on_readable() override;
  void on_drained() override;
  // progs::Http1Handler
  int on_head(progs::Http1Message &m) override;
  int on_body(std::span<const uint8_t> data) override;
  int on_message_complete(progs::Http1Message &m) override;

  static void kick_cb(evutil_socket_t, short, void *arg);
  static void timer_cb(evutil_socket_t, short, void *arg);
  static void resolved_cb(int result, evutil_addrinfo *res, void *arg);
  void connect_to(std::vector<progs::Address> addrs);
  void kick() {
    if (kick_ != nullptr) event_active(kick_, 0, 0);
  }
  void flush();
  void lost_output();
  void set_reading(bool on);
  void arm_timer(double seconds);
  void parse_buffered();
  void process();
  void report_sent();
  void close();
  void fail_fetch(BackendFailure f);
  void finish_fetch();
  size_t input_length() const { return in_end_ - in_start_; }
  // Request bytes of the fetch that have left for the backend.
  uint64_t drained() const { return out_added_ - (stream_ != nullptr ? stream_->pending() : 0); }

  BackendPool *pool_;
  uint64_t id_;
  progs::Http1Parser parser_;
  progs::Connect connect_;
  std::unique_ptr<progs::Stream> stream_;  // once connected
  BackendLookup *lookup_ = nullptr;        // while a name is resolved
  event *kick_ = nullptr;
  // The fetch's deadline for the backend's next bytes, or the idle
  // connection's for its next fetch.
  event *timer_ = nullptr;
  double last_read_ = 0;
  evbuffer *early_out_ = nullptr;  // request bytes before the connection is up
  // Response bytes read and not parsed yet: in_[in_start_, in_end_).  The
  // socket is read only once they are all parsed.
  std::unique_ptr<uint8_t[]> in_;
  size_t in_start_ = 0, in_end_ = 0;
  Fetch *x_ = nullptr;
  bool closed_ = false;
  bool served_ = false;      // carried a fetch to its end before
  bool paused_ = false;      // reading stopped: the fetch's buffer is full
  bool reading_ = false;
  bool eof_ = false;         // the backend closed, or the socket failed
  bool connect_failed_ = false;
  std::string connect_error_;
  // Per fetch.
  bool any_byte_ = false;    // a response byte arrived
  bool got_head_ = false, head_delivered_ = false, got_body_ = false, message_done_ = false;
  bool interim_ = false;     // parsing a 1xx response
  bool keep_alive_ = false;  // the response leaves the connection usable
  bool parse_failed_ = false;
  BackendResponseHead head_;
  std::string parse_error_;
  uint64_t out_added_ = 0;    // request bytes of the fetch handed to the stream
  uint64_t out_reported_ = 0;  // of those, how many report_sent() has seen leave
};

BackendConn::~BackendConn() {
  if (lookup_ != nullptr) lookup_->conn = nullptr;
  if (kick_ != nullptr) event_free(kick_);
  if (timer_ != nullptr) event_free(timer_);
  if (early_out_ != nullptr) evbuffer_free(early_out_);
}

bool BackendConn::open() {
  kick_ = event_new(pool_->base_, -1, 0, kick_cb, this);
  timer_ = evtimer_new(pool_->base_, timer_cb, this);
  early_out_ = evbuffer_new();
  in_.reset(new (std::nothrow) uint8_t[kReadPiece]);
  if (kick_ == nullptr || timer_ == nullptr || early_out_ == nullptr || in_ == nullptr) {
    return false;
  }
  const BackendTarget &t = pool_->target_;
  if (!pool_->addrs_.empty()) {
    connect_to(pool_->addrs_);
    return true;
  }
  if (pool_->dns_ == nullptr) {
    // No usable resolver configuration: the system resolver, blocking.
    std::vector<progs::Address> addrs;
    if (!progs::resolve(t.host, std::to_string(t.port), &addrs, &connect_error_)) {
      connect_failed_ = true;
      kick();  // reported from the loop, like every other failure
      return true;
    }
    connect_to(std::move(addrs));
    return true;
  }
  // A name: resolved for each new connection, without blocking the loop.
  lookup_ = new (std::nothrow) BackendLookup{this};
  if (lookup_ == nullptr) return false;
  evutil_addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = EVUTIL_AI_ADDRCONFIG;
  // The answer may come at once (a name in /etc/hosts), inside this call.
  evdns_getaddrinfo(pool_->dns_, t.host.c_str(), std::to_string(t.port).c_str(), &hints,
                    resolved_cb, lookup_);
  return true;
}

void BackendConn::resolved_cb(int result, evutil_addrinfo *res, void *arg) {
  auto *lookup = static_cast<BackendLookup *>(arg);
  BackendConn *c = lookup->conn;
  delete lookup;
  std::vector<progs::Address> addrs;
  if (result == 0) addrs = progs::addresses_of(res);
  if (res != nullptr) evutil_freeaddrinfo(res);
  if (c == nullptr) return;  // closed meanwhile, or the resolver is being freed
  c->lookup_ = nullptr;
  if (c->closed_) return;
  if (addrs.empty()) {
    c->connect_error_ = result != 0 ? evutil_gai_strerror(result) : "no address";
    c->connect_failed_ = true;
    c->kick();
    return;
  }
  c->connect_to(std::move(addrs));
}

void BackendConn::connect_to(std::vector<progs::Address> addrs) {
  // No deadline of its own: the fetch's timer covers connecting too, and
  // a connect it outlasts is answered 504 like a backend that never
  // answers.
  if (!connect_.start(std::move(addrs), 0)) {
    connect_error_ = "out of memory";
    connect_failed_ = true;
    kick();
  }
}

void BackendConn::on_connected(evutil_socket_t fd) {
  stream_ = std::make_unique<progs::Stream>(pool_->base_, fd, nullptr, this);
  if (!stream_->ok()) {
    stream_.reset();
    connect_error_ = "out of memory";
    connect_failed_ = true;
    kick();
    return;
  }
  // What the fetch wrote while the connection was being made.
  size_t early = evbuffer_get_length(early_out_);
  if (early > 0) {
    evbuffer *out = stream_->output();
    if (out == nullptr) {
      lost_output();
      return;
    }
    evbuffer_add_buffer(out, early_out_);
    out_added_ += early;
  }
  set_reading(!paused_);
  flush();
}

void BackendConn::on_connect_failed(bool, const std::string &error) {
  connect_error_ = error;
  connect_failed_ = true;
  fail_fetch(BackendFailure::kUnavailable);
}

void BackendConn::attach(Fetch *x) {
  x_ = x;
  x->conn_ = this;
  x->conn_id_ = id_;
  x->state_ = Fetch::State::kActive;
  any_byte_ = got_head_ = head_delivered_ = got_body_ = message_done_ = interim_ = false;
  keep_alive_ = parse_failed_ = false;
  head_ = BackendResponseHead();
  out_added_ = out_reported_ = 0;
  parser_.reset();
  // From here on the connection's timer keeps the fetch's deadline for its
  // response head (from start(), queueing and connecting included); a
  // stalled backend in the middle of a body is given up after the same
  // time as one that never answers; while reading is paused for a slow
  // client, the timer does not run.
  x->stop_timer();
  last_read_ = progs::now_seconds();
  arm_timer(x->started_ + pool_->timeout_seconds_ - last_read_);
  if (connect_failed_) {
    kick();
    return;
  }
  // The request head and whatever body came while it waited.
  evbuffer *out = stream_ != nullptr ? stream_->output() : early_out_;
  if (out == nullptr) {
    lost_output();
    return;
  }
  evbuffer_add(out, x->request_head_.data(), x->request_head_.size());
  size_t len = x->request_head_.size();
  if (x->pending_out_ != nullptr) {
    len += evbuffer_get_length(x->pending_out_);
    evbuffer_add_buffer(out, x->pending_out_);
  }
  if (stream_ == nullptr) return;
  out_added_ += len;
  flush();
  // Input that was already there (a backend talking out of turn) is
  // handled like any other.
  if (input_length() > 0 || eof_) kick();
}

void BackendConn::write_out(const char *data, size_t len) {
  if (stream_ == nullptr) {
    evbuffer_add(early_out_, data, len);
    return;
  }
  evbuffer *out = stream_->output();
  if (out == nullptr) {
    lost_output();
    return;
  }
  evbuffer_add(out, data, len);
  out_added_ += len;
  flush();
}

// Out of memory for the output: the connection is as good as gone (this
// may run inside a call of the front end's, so it ends from the loop).
void BackendConn::lost_output() {
  eof_ = true;
  set_reading(false);
  kick();
}

void BackendConn::flush() {
  if (stream_ == nullptr || closed_) return;
  if (!stream_->flush()) {
    // The backend is gone: what it sent before is still parsed, from the
    // loop (this may run inside a call of the front end's).
    eof_ = true;
    set_reading(false);
    kick();
    return;
  }
  // Body bytes that left count as sent: told from the loop.
  if (x_ != nullptr && x_->marks_due(drained())) kick();
}

void BackendConn::set_reading(bool on) {
  if (stream_ == nullptr || on == reading_) return;
  reading_ = on;
  stream_->want_read(on);
}

void BackendConn::arm_timer(double seconds) {
  timeval tv = progs::to_timeval(seconds);
  evtimer_add(timer_, &tv);
}

void BackendConn::abandon() {
  if (x_ != nullptr) {
    x_->conn_ = nullptr;
    x_ = nullptr;
  }
  close();
}

void BackendConn::close() {
  if (closed_) return;
  closed_ = true;
  if (lookup_ != nullptr) {
    lookup_->conn = nullptr;
    lookup_ = nullptr;
  }
  connect_.cancel();
  evtimer_del(timer_);
  stream_.reset();  // safe from inside its own callbacks
  pool_->conn_closed(this);
}

void BackendConn::fail_fetch(BackendFailure f) {
  Fetch *x = x_;
  if (x == nullptr) {
    close();  // an idle connection past the pool's idle timeout
    return;
  }
  // A request without a body that met a kept-alive connection the backend
  // had just closed never reached it: try once more on a fresh connection.
  bool retry = f == BackendFailure::kUnavailable && x->replayable_ && served_ && !any_byte_ &&
               !x->retried_;
  if (f == BackendFailure::kUnavailable && connect_failed_ && x->failure_detail_.empty()) {
    x->failure_detail_ = connect_error_;
  }
  x->conn_ = nullptr;
  x_ = nullptr;
  close();
  if (retry) {
    // (No body: the head, sent again from the fetch at attach, is all.)
    x->retried_ = true;
    x->state_ = Fetch::State::kQueued;
    pool_->queue_.push_front(x);
    pool_->attach_next();
    pool_->time_waiting(x);
    return;
  }
  x->fail(f);
}

// The response is complete.  The connection goes back to the pool only
// when the fetch left nothing behind on it in either direction.
void BackendConn::finish_fetch() {
  Fetch *x = x_;
  bool reusable = stream_ != nullptr && keep_alive_ && !eof_ && x->body_ended_ &&
                  stream_->pending() == 0 && input_length() == 0;
  x->conn_ = nullptr;
  x_ = nullptr;
  served_ = true;
  if (reusable) {
    // An idle connection waits for its next fetch this long, then
    // closes (the timer, with no fetch attached).  It keeps its empty
    // output buffer: giving it back per request costs more than it saves.
    arm_timer(pool_->idle_seconds_);
    pool_->conn_idle(this);
  } else {
    close();
  }
}

void BackendConn::kick_cb(evutil_socket_t, short, void *arg) {
  auto *c = static_cast<BackendConn *>(arg);
  if (c->closed_) return;
  if (c->connect_failed_) {
    c->fail_fetch(BackendFailure::kUnavailable);
    return;
  }
  c->report_sent();
  if (c->closed_ || c->x_ == nullptr) return;
  if (c->paused_ && c->x_->buffered_body() < Fetch::kResponseLow) {
    c->paused_ = false;
    c->parser_.resume();
    c->last_read_ = progs::now_seconds();
    c->arm_timer(c->pool_->timeout_seconds_);
    if (!c->eof_) c->set_reading(true);
  }
  c->process();
}

void BackendConn::timer_cb(evutil_socket_t, short, void *arg) {
  auto *c = static_cast<BackendConn *>(arg);
  if (c->closed_) return;
  if (c->x_ == nullptr) {
    c->close();  // idle for the pool's idle timeout
    return;
  }
  if (c->paused_) return;  // the client is slow, not the backend; resuming re-arms
  // Before the head the deadline is the fetch's; after it, it moves with
  // each read, and the timer is set again only when it comes due, not on
  // every read.
  double due = c->got_head_ ? c->last_read_ : c->x_->started_;
  double left = due + c->pool_->timeout_seconds_ - progs::now_seconds();
  if (left > 0.001) {
    c->arm_timer(left);
    return;
  }
  c->fail_fetch(c->got_head_ ? BackendFailure::kBrokenBody : BackendFailure::kTimeout);
}

void BackendConn::on_drained() {
  if (!closed_) report_sent();
}

// Reads into the connection's buffer and parses, as long as the parser
// takes everything and a read filled the buffer (more may wait); then tells
// the fetch.
void BackendConn::on_readable() {
  if (closed_) return;
  for (int reads = 0; reads < 8; ++reads) {
    if (paused_ || eof_ || input_length() > 0 || message_done_ || parse_failed_) break;
    ssize_t n = stream_->read(in_.get(), kReadPiece);
    if (n == progs::Stream::kWouldBlock) break;
    if (n <= 0) {
      eof_ = true;  // the end, or an error: what came before still counts
      set_reading(false);
      break;
    }
    in_start_ = 0;
    in_end_ = static_cast<size_t>(n);
    if (x_ == nullptr) break;  // bytes from a backend that owes nothing
    last_read_ = progs::now_seconds();
    parse_buffered();
    if (static_cast<size_t>(n) < kReadPiece) break;
  }
  process();
}

void BackendConn::report_sent() {
  Fetch *x = x_;
  if (x == nullptr || stream_ == nullptr) return;
  uint64_t gone = drained();
  if (gone == out_reported_) return;
  out_reported_ = gone;
  size_t body = x->take_sent(gone);
  if (body > 0) x->observer_->on_body_sent(body);
}

// Feeds what the buffer holds to the parser, until it is all taken or the
// parser stops (a full fetch buffer, the response's end, an error).
void BackendConn::parse_buffered() {
  while (input_length() > 0 && !paused_ && !message_done_ && !parse_failed_) {
    any_byte_ = true;
    ptrdiff_t n = parser_.feed(std::span<const uint8_t>(in_.get() + in_start_, input_length()));
    if (n < 0) {
      parse_error_ = parser_.error();
      parse_failed_ = true;
      break;
    }
    size_t whole = input_length();
    in_start_ += static_cast<size_t>(n);
    if (parser_.paused()) {
      if (!message_done_) {
        paused_ = true;
        set_reading(false);
      }
    } else if (static_cast<size_t>(n) < whole) {
      parse_error_ = "unexpected protocol switch";
      parse_failed_ = true;
      break;
    }
  }
  if (input_length() == 0) in_start_ = in_end_ = 0;
}

// Runs the parser over what has arrived, then tells the fetch.
void BackendConn::process() {
  if (closed_) return;
  if (x_ == nullptr) {
    // Bytes from a backend that owes nothing: it is confused; drop it.  An
    // idle connection the backend closed goes too.
    if (input_length() > 0 || eof_) close();
    return;
  }
  parse_buffered();
  if (!parse_failed_ && !paused_ && !message_done_ && eof_ && input_length() == 0) {
    // The end of input ends a body delimited by the close; anything else
    // is a response cut short.
    if (parser_.finish() != 0 || !message_done_) parse_failed_ = true;
  }
  Fetch *x = x_;
  if (got_head_ && !head_delivered_) {
    head_delivered_ = true;
    x->deliver_head(std::move(head_));
    if (x_ != x) return;  // cancelled by the front end
  }
  if (parse_failed_) {
    // A head that cannot be parsed is named as such (and never retried);
    // a connection that ended before any head is the backend unavailable.
    BackendFailure f = got_head_ ? BackendFailure::kBrokenBody
                       : parse_error_.empty() ? BackendFailure::kUnavailable
                                              : BackendFailure::kInvalidResponse;
    x->failure_detail_ = parse_error_;
    fail_fetch(f);
    return;
  }
  if (message_done_) {
    x->response_ended_ = true;
    finish_fetch();  // may hand the connection to the next fetch
    x->deliver_end();
    return;
  }
  if (got_body_) {
    got_body_ = false;
    x->observer_->on_body_ready();
  }
}

int BackendConn::on_head(progs::Http1Message &m) {
  head_ = BackendResponseHead();
  head_.status = m.status;
  head_.reason = m.reason;
  head_.http_major = static_cast<unsigned>(m.version_major);
  head_.http_minor = static_cast<unsigned>(m.version_minor);
  if (m.status == 101) return progs::Http1Parser::kFail;  // never asked for: no Upgrade
  if (m.status < 200) {
    interim_ = true;  // 100 Continue and friends: the real head follows
    return 0;
  }
  head_.headers = std::move(m.headers);
  m.headers.clear();
  got_head_ = true;
  // The response to a HEAD request has no body, whatever it declares.
  return x_ != nullptr && x_->head_request_ ? progs::Http1Parser::kSkipBody : 0;
}

int BackendConn::on_body(std::span<const uint8_t> data) {
  x_->deliver_body(reinterpret_cast<const char *>(data.data()), data.size());
  got_body_ = true;
  return x_->buffered_body() >= Fetch::kResponseHigh ? progs::Http1Parser::kPause : 0;
}

int BackendConn::on_message_complete(progs::Http1Message &m) {
  if (interim_) {
    interim_ = false;
    return 0;
  }
  message_done_ = true;
  keep_alive_ = m.keep_alive;
  // Stop here: bytes after the response belong to no request.
  return progs::Http1Parser::kPause;
}

// ---- Fetch ----------------------------------------------------------

Fetch::Fetch(FetchObserver *observer, std::string request_head, BodyFraming framing,
                   uint64_t content_length, bool head_request)
    : observer_(observer),
      request_head_(std::move(request_head)),
      framing_(framing),
      content_length_(content_length),
      head_request_(head_request),
      body_ended_(framing == BodyFraming::kNone ||
                  (framing == BodyFraming::kContentLength && content_length == 0)),
      replayable_(body_ended_) {
  out_total_ = request_head_.size();
}

Fetch::~Fetch() {
  cancel();
  if (timer_ != nullptr) event_free(timer_);
  if (pending_out_ != nullptr) evbuffer_free(pending_out_);
}

void Fetch::append_out(const char *data, size_t len) {
  out_total_ += len;
  if (conn_ != nullptr) {
    conn_->write_out(data, len);
    return;
  }
  if (pending_out_ == nullptr) pending_out_ = evbuffer_new();
  if (pending_out_ == nullptr || evbuffer_add(pending_out_, data, len) != 0) {
    // Out of memory: the fetch fails from the loop, like any failure.
    failure_pending_ = true;
    if (pool_ != nullptr) start_timer(pool_->base_, 0);
  }
}

size_t Fetch::take_sent(uint64_t gone) {
  size_t body = 0;
  while (marks_due(gone)) body += sent_marks_[marks_head_++].second;
  if (marks_head_ == sent_marks_.size()) {
    sent_marks_.clear();
    marks_head_ = 0;
  }
  return body;
}

Fetch::Write Fetch::write_body(const uint8_t *data, size_t len) {
  if (state_ == State::kFailed || body_ended_) return Write::kRefused;
  if (framing_ == BodyFraming::kContentLength && body_written_ + len > content_length_) {
    return Write::kRefused;
  }
  if (len == 0) return Write::kQueued;
  body_written_ += len;
  if (state_ == State::kDone) {
    // The backend answered before taking the whole body; its connection is
    // closed, so the rest goes nowhere.
    return Write::kDropped;
  }
  if (framing_ == BodyFraming::kChunked) {
    char size[24];
    int n = snprintf(size, sizeof size, "%zx\r\n", len);
    append_out(size, static_cast<size_t>(n));
    append_out(reinterpret_cast<const char *>(data), len);
    append_out("\r\n", 2);
  } else {
    append_out(reinterpret_cast<const char *>(data), len);
  }
  sent_marks_.emplace_back(out_total_, len);
  if (framing_ == BodyFraming::kContentLength && body_written_ == content_length_) {
    body_ended_ = true;
  }
  return Write::kQueued;
}

bool Fetch::end_body() {
  if (framing_ == BodyFraming::kContentLength) {
    if (body_written_ != content_length_) {
      cancel();
      return false;
    }
    body_ended_ = true;
    return true;
  }
  if (body_ended_) return true;
  body_ended_ = true;
  if (framing_ == BodyFraming::kChunked && state_ != State::kDone && state_ != State::kFailed) {
    append_out("0\r\n\r\n", 5);
  }
  return true;
}

size_t Fetch::buffered_body() const { return response_.size() - response_off_; }

size_t Fetch::read_body(uint8_t *buf, size_t len, bool *eof) {
  *eof = false;
  size_t before = buffered_body();
  size_t got = std::min(len, before);
  if (got > 0) {
    memcpy(buf, response_.data() + response_off_, got);
    response_off_ += got;
  }
  if (response_ended_ && got == before) *eof = true;
  // Crossing the low mark lets the connection read again.
  if (conn_ != nullptr && before >= kResponseLow && before - got < kResponseLow) {
    conn_->want_more();
  }
  return got;
}

void Fetch::cancel() {
  stop_timer();
  if (state_ == State::kQueued && pool_ != nullptr) pool_->dequeue(this);
  if (conn_ != nullptr) conn_->abandon();  // clears conn_
  if (state_ != State::kDone) state_ = State::kFailed;
  failure_pending_ = false;
}

double Fetch::backend_seconds() const {
  if (started_ == 0) return 0;
  return (head_at_ != 0 ? head_at_ : progs::now_seconds()) - started_;
}

void Fetch::start_timer(event_base *base, double seconds) {
  if (timer_ == nullptr) timer_ = evtimer_new(base, timeout_cb, this);
  if (timer_ == nullptr) return;
  timeval tv = progs::to_timeval(seconds);
  evtimer_add(timer_, &tv);
}

void Fetch::stop_timer() {
  if (timer_ != nullptr) evtimer_del(timer_);
}

void Fetch::timeout_cb(evutil_socket_t, short, void *arg) {
  auto *x = static_cast<Fetch *>(arg);
  if (x->finished()) return;
  x->fail(x->failure_pending_ ? BackendFailure::kUnavailable : BackendFailure::kTimeout);
}

void Fetch::fail(BackendFailure f) {
  if (finished()) return;
  if (pool_ != nullptr) pool_->count_failure(f);
  head_at_ = head_at_ != 0 ? head_at_ : progs::now_seconds();
  cancel();
  state_ = State::kFailed;
  observer_->on_failed(f);
}

void Fetch::deliver_head(BackendResponseHead head) {
  stop_timer();
  head_seen_ = true;
  head_at_ = progs::now_seconds();
  observer_->on_head(head);
}

void Fetch::deliver_body(const char *data, size_t len) {
  body_bytes_in_ += len;
  if (response_off_ == response_.size()) {
    response_.clear();  // all taken: start over at the front
    response_off_ = 0;
  } else if (response_off_ >= kResponseLow) {
    response_.erase(0, response_off_);
    response_off_ = 0;
  }
  response_.append(data, len);
}

void Fetch::deliver_end() {
  state_ = State::kDone;
  observer_->on_body_ready();
}

// ---- Pool --------------------------------------------------------------

BackendPool::BackendPool(event_base *base, BackendTarget target, size_t max_connections,
                         double timeout_seconds, double idle_seconds)
    : base_(base),
      target_(std::move(target)),
      max_connections_(max_connections == 0 ? 1 : max_connections),
      timeout_seconds_(timeout_seconds),
      idle_seconds_(idle_seconds) {}

BackendPool::~BackendPool() {
  for (Fetch *x : queue_) {
    x->pool_ = nullptr;
    x->state_ = Fetch::State::kFailed;
  }
  for (auto &c : conns_) c->abandon_for_shutdown();
  conns_.clear();
  dead_.clear();
  if (reaper_ != nullptr) event_free(reaper_);
  // Lookups still running are failed, so their records are freed.
  if (dns_ != nullptr) evdns_base_free(dns_, 1);
}

bool BackendPool::init() {
  reaper_ = event_new(base_, -1, 0, reap_cb, this);
  if (reaper_ == nullptr) return false;
  in6_addr a6;
  in_addr a4;
  if (inet_pton(AF_INET, target_.host.c_str(), &a4) == 1 ||
      inet_pton(AF_INET6, target_.host.c_str(), &a6) == 1) {
    // A numeric address: every connection goes there.
    std::string error;
    if (!progs::resolve(target_.host, std::to_string(target_.port), &addrs_, &error)) {
      return false;
    }
  } else {
    // A name: resolved for each new connection, without blocking the loop.
    // Without a usable resolver configuration, libevent falls back to the
    // blocking system resolver.
    dns_ = evdns_base_new(base_, EVDNS_BASE_INITIALIZE_NAMESERVERS |
                                     EVDNS_BASE_DISABLE_WHEN_INACTIVE);
  }
  return true;
}

void BackendPool::start(Fetch *x) {
  x->pool_ = this;
  x->started_ = progs::now_seconds();
  x->state_ = Fetch::State::kQueued;
  queue_.push_back(x);
  attach_next();
  time_waiting(x);
}

void BackendPool::time_waiting(Fetch *x) {
  // A fetch that got a connection is timed by it; one that waits for a
  // connection has its own timer, for what is left of its deadline.
  if (x->state_ == Fetch::State::kQueued) {
    x->start_timer(base_, x->started_ + timeout_seconds_ - progs::now_seconds());
  }
}

BackendConn *BackendPool::new_conn() {
  auto c = std::make_unique<BackendConn>(this, next_id_++);
  if (!c->open()) return nullptr;
  progs::bump(counters_.connections);
  conns_.push_back(std::move(c));
  return conns_.back().get();
}

void BackendPool::attach_next() {
  while (!queue_.empty()) {
    BackendConn *c = nullptr;
    if (!idle_.empty()) {
      c = idle_.back();
      idle_.pop_back();
    } else if (conns_.size() < max_connections_) {
      c = new_conn();
      if (c == nullptr) {
        Fetch *x = queue_.front();
        queue_.pop_front();
        x->state_ = Fetch::State::kIdle;
        x->failure_pending_ = true;
        x->start_timer(base_, 0);
        continue;
      }
    } else {
      return;  // every connection is busy: the queue waits
    }
    Fetch *x = queue_.front();
    queue_.pop_front();
    c->attach(x);
  }
}

void BackendPool::conn_idle(BackendConn *c) {
  idle_.push_back(c);
  attach_next();
}

void BackendPool::conn_closed(BackendConn *c) {
  std::erase(idle_, c);
  auto it = std::find_if(conns_.begin(), conns_.end(),
                         [c](const std::unique_ptr<BackendConn> &p) { return p.get() == c; });
  if (it != conns_.end()) {
    dead_.push_back(std::move(*it));
    conns_.erase(it);
    event_active(reaper_, 0, 0);
  }
  attach_next();
}

void BackendPool::dequeue(Fetch *x) {
  auto it = std::find(queue_.begin(), queue_.end(), x);
  if (it != queue_.end()) queue_.erase(it);
}

void BackendPool::reap_cb(evutil_socket_t, short, void *arg) {
  static_cast<BackendPool *>(arg)->dead_.clear();
}

}  // namespace proxy
