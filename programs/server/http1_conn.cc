// SPDX-License-Identifier: MIT
#include "http1_conn.h"

#include "local_response.h"
#include "progs_http_semantics.h"
#include "progs_util.h"

#include <quilex/quilex.h>

#include <event2/buffer.h>
#include <openssl/err.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <new>

namespace qserver {

namespace {

// Fields that describe one hop, not the request: the front end handles
// them, a handler never sees them.
bool hop_by_hop(std::string_view name) {
  // The match is exact, so names have to be lower-case already. on_head still reads the effect of
  // these fields from the parser's chunked, keep_alive and upgrade values.
  return name == "connection" || name == "keep-alive" || name == "transfer-encoding" ||
         name == "upgrade" || name == "proxy-connection" || name == "te" || name == "trailer";
}

void append_field(std::string &out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

void append_fields(std::string &out, const progs::HeaderList &h) {
  for (const auto &[name, value] : h.fields()) append_field(out, name, value);
}

constexpr int64_t kLingerMs = 2000;
// What one read of a request head takes at most.
constexpr size_t kHeadPiece = 16 * 1024;

}  // namespace

struct Http1Conn::InRequest {
  explicit InRequest(Http1Conn *c) : parser(progs::Http1Parser::Kind::kRequest, c) {}
  progs::Http1Parser parser;
  // The exchange in progress.
  Request req;
  std::unique_ptr<Exchange> ex;
  int status = 0;
  bool head_request = false;
  bool request_done = false;
  bool responded = false;
  bool response_done = false;
  bool chunked_out = false;
  bool trailers = false;
  bool waiting = false;
  bool expect_continue = false;
  uint64_t sent = 0;
  uint64_t unconsumed = 0;
  // The body's announced length (content-length), or kUnknown.
  static constexpr uint64_t kUnknown = UINT64_MAX;
  uint64_t length = kUnknown;
  double start = 0;
};

// A file body in the output: its descriptor stays open until libevent has
// sent it with sendfile and frees the segment, which may be after the
// connection is gone; the flag says whether one is still there, so that a
// connection holds at most one such descriptor.
struct Http1Conn::FileInOutput {
  bool busy = false;
  bool orphaned = false;  // the connection is gone: the cleanup deletes this
  static void cleanup(evbuffer_file_segment const *, int, void *arg) {
    auto *f = static_cast<FileInOutput *>(arg);
    if (f->orphaned) {
      delete f;
    } else {
      f->busy = false;
    }
  }
};

Http1Conn::Http1Conn(Worker *worker, evutil_socket_t fd, SSL *ssl, std::string peer,
                     std::string_view early)
    : worker_(worker),
      stream_(std::make_unique<progs::Stream>(worker->base(), fd, ssl, this)),
      ssl_(ssl),
      peer_(std::move(peer)) {
  if (!early.empty()) {
    in_ = progs::take_buffer();
    if (in_ == nullptr || evbuffer_add(in_, early.data(), early.size()) != 0) {
      close_reason_ = "out of memory";
    }
  }
}

Http1Conn::~Http1Conn() {
  rq_.reset();  // an exchange still there goes before the connection's parts
  progs::give_buffer(in_);
  // The output goes with the stream: its file segment may be freed then,
  // or later still, if libevent holds it.
  stream_.reset();
  if (file_out_ != nullptr) {
    if (file_out_->busy) {
      file_out_->orphaned = true;  // freed by the segment's cleanup
    } else {
      delete file_out_;
    }
  }
}

void Http1Conn::begin() {
  if (!stream_->ok() || !close_reason_.empty()) {
    close_now("out of memory");
    return;
  }
  arm_deadline();
  stream_->want_read(true);
  run();
}

void Http1Conn::kick() {
  if (!closed_) worker_->deferred().defer(*this);
}

void Http1Conn::on_deferred() {
  if (!closed_) run();
}

evbuffer *Http1Conn::output() {
  evbuffer *out = stream_->output();
  if (out == nullptr) close_now("out of memory");
  return out;
}

uint64_t Http1Conn::body_bytes_sent() const { return rq_ != nullptr ? rq_->sent : 0; }

void Http1Conn::release_when_idle() {
  if (closed_ || flushing_) return;
  if (input_length() > 0) return;
  if (rq_ != nullptr) {
    if (rq_->ex != nullptr || rq_->parser.in_message()) return;
    rq_.reset();
  }
  progs::give_buffer(in_);
  in_ = nullptr;
  stream_->trim();
}

void Http1Conn::idle_for_now() {
  if (!reused_) {
    release_when_idle();
    return;
  }
  // Armed once, not again for every request: a busy connection gives its
  // buffers back now and then, at a moment between two requests, and takes
  // them again with the next one.
  if (!idle_release_.armed()) worker_->deadlines().arm(idle_release_, kIdleReleaseMs);
}

// Input is read straight into the connection's buffer, one read per
// readable event unless that read filled its piece (more may wait).  The
// buffer holds at most kMaxInput: pipelined requests and bodies nobody
// consumes wait in the kernel.
void Http1Conn::on_readable() {
  if (closed_) return;
  if (!stream_->error().empty()) {
    close_now(stream_->error());
    return;
  }
  if (in_ == nullptr && (in_ = progs::take_buffer()) == nullptr) {
    close_now("out of memory");
    return;
  }
  bool got = false;
  for (int reads = 0; reads < 16; ++reads) {
    if (!flushing_ && evbuffer_get_length(in_) >= kMaxInput) {
      stream_->want_read(false);
      reading_paused_ = true;
      break;
    }
    // A body streams in larger pieces than request heads.
    const bool body = rq_ != nullptr && rq_->ex != nullptr && !rq_->request_done;
    const size_t piece = body ? 64 * 1024 : kHeadPiece;
    ssize_t n;
    if (body) {
      n = stream_->read_into(in_, piece);
    } else {
      // A request head is read into the thread's scratch and only its
      // bytes are kept: a piece of room reserved in the input for every
      // head would be as large as the piece, which costs more to allocate
      // and free than the copy.
      thread_local uint8_t scratch[kHeadPiece];
      n = stream_->read(scratch, sizeof scratch);
      if (n > 0 && evbuffer_add(in_, scratch, static_cast<size_t>(n)) != 0) {
        close_now("out of memory");
        return;
      }
    }
    if (n == progs::Stream::kWouldBlock) break;
    if (n == progs::Stream::kError) {
      close_now(stream_->error());
      return;
    }
    if (n == 0) {
      on_end_of_input();
      return;
    }
    got = true;
    if (flushing_) {
      // Closing: what still comes in is read and dropped.
      evbuffer_drain(in_, evbuffer_get_length(in_));
    }
    if (static_cast<size_t>(n) < piece && !stream_->has_buffered_input()) break;
  }
  if (got && !flushing_) {
    run();
  } else {
    idle_for_now();  // a read that found nothing: the buffer goes back soon
  }
}

void Http1Conn::on_end_of_input() {
  if (lingering_) {
    finish();  // the peer has read what we sent and closed too (or gives up)
    return;
  }
  if (flushing_) {
    // Output still waits for the socket: the connection closes once it has
    // left, and the end need not be read again meanwhile.
    peer_eof_ = true;
    stream_->want_read(false);
    return;
  }
  peer_eof_ = true;
  stream_->want_read(false);
  run();  // what arrived before the end still counts
  if (closed_ || flushing_) return;
  // A request complete before the close is still answered.
  if (rq_ != nullptr && rq_->ex != nullptr && rq_->request_done) return;
  close_now("connection closed by peer");
}

void Http1Conn::on_drained() {
  if (closed_) return;
  if (flushing_) {
    if (!lingering_) begin_linger();
    return;
  }
  // The client reads: that is progress.
  arm_deadline();
  run();
}

// Everything is written: shut our side and read until the peer closes too,
// so that bytes it still sends do not turn into a reset that destroys the
// response before it has read it.  A peer that has closed its side already
// sends nothing more: the connection closes at once (TLS after its
// close_notify).
void Http1Conn::begin_linger() {
  if (peer_eof_) {
    if (ssl_ != nullptr) stream_->shutdown_write();
    finish();
    return;
  }
  lingering_ = true;
  stream_->shutdown_write();
  stream_->want_read(true);
  set_deadline(kLingerMs);
}

void Http1Conn::flush_output() {
  if (closed_) return;
  if (!stream_->flush()) {
    close_now(stream_->error());
    return;
  }
  if (flushing_ && !lingering_ && stream_->pending() == 0) begin_linger();
}

void Http1Conn::on_deadline() {
  if (closed_) return;
  if (lingering_ || flushing_) {
    finish();
    return;
  }
  bool idle = input_length() == 0 &&
              (rq_ == nullptr || (rq_->ex == nullptr && !rq_->parser.in_message()));
  if (!idle) worker_->stats().error(ErrorKind::kTimeout);
  close_now(idle ? std::string("idle keep-alive connection closed")
                 : "timed out: no progress for " + std::to_string(worker_->opts().timeout) +
                       " s");
}

void Http1Conn::set_deadline(int64_t ms) {
  // Only a handful of durations are ever used: this does not fail.
  if (!worker_->deadlines().arm(*this, ms)) close_now("no deadline");
}

void Http1Conn::arm_deadline() {
  int seconds = worker_->opts().timeout;
  if (seconds <= 0 || flushing_) return;
  set_deadline(static_cast<int64_t>(seconds) * 1000);
}

// The driver: answers the exchange in progress, retires it when both its
// request and its response are complete, and parses the next request.
void Http1Conn::step() {
  int rounds = 0;
  for (; rounds < 1000 && !closed_ && !flushing_; ++rounds) {
    bool progress = false;
    InRequest *r = rq_.get();
    if (r != nullptr && r->ex != nullptr && r->responded && !r->response_done && !r->waiting) {
      progress |= pump_body();
    }
    if (closed_ || flushing_) return;
    // A response that came before the whole request (an error, say) ends
    // the connection after it: the rest of that request is never read.
    if (r != nullptr && r->ex != nullptr && r->response_done && (r->request_done || !keep_alive_)) {
      finish_exchange(CloseReason::kComplete);
      if (closed_ || flushing_) return;
      progress = true;
    }
    if (r == nullptr || r->ex == nullptr || !r->request_done) progress |= feed_input();
    if (!progress) break;
  }
  if (closed_ || flushing_) return;
  if (rounds == 1000) kick();  // many pipelined requests: let others run too
  if ((rq_ == nullptr || rq_->ex == nullptr) && peer_eof_) {
    close_after_flush("connection closed by peer");
    return;
  }
  if (reading_paused_ && !peer_eof_ && input_length() < kMaxInput) {
    reading_paused_ = false;
    stream_->want_read(true);
  }
}

void Http1Conn::run() {
  for (int passes = 0; passes < 16; ++passes) {
    step();
    if (closed_ || flushing_) return;
    // What this pass produced leaves in one write.
    flush_output();
    if (closed_) return;
    // The socket took it all at once: the body goes on without waiting for
    // an event (none would come).
    InRequest *r = rq_.get();
    bool more = r != nullptr && r->ex != nullptr && r->responded && !r->response_done &&
                !r->waiting;
    if (!more) {
      idle_for_now();
      return;
    }
    if (stream_->pending() > 0) return;
  }
  kick();  // a large body: let other connections run too
}

bool Http1Conn::feed_input() {
  evbuffer *in = in_;
  if (in == nullptr || evbuffer_get_length(in) == 0) return false;
  if (rq_ == nullptr) {
    rq_.reset(new (std::nothrow) InRequest(this));
    if (rq_ == nullptr) {
      close_now("out of memory");
      return true;
    }
  }
  InRequest &r = *rq_;  // stays while a request is in progress
  bool any = false;
  while (evbuffer_get_length(in) > 0 && !r.parser.paused() && r.unconsumed < kMaxUnconsumed &&
         !closed_ && !flushing_) {
    evbuffer_iovec v;
    if (evbuffer_peek(in, -1, nullptr, &v, 1) < 1) break;
    ptrdiff_t n = r.parser.feed(
        std::span<const uint8_t>(static_cast<const uint8_t *>(v.iov_base), v.iov_len));
    if (closed_) return true;
    if (n < 0) {
      worker_->stats().error(ErrorKind::kProtocol);
      const std::string why = r.parser.error();
      if (r.ex != nullptr && r.responded) {
        // The answer has begun: the connection is all that can be ended.
        close_now("malformed request body: " + why);
      } else if (r.ex != nullptr) {
        // The body's framing broke before anything was answered: the
        // exchange goes, and the client learns why.
        drop_exchange();
        refuse(400, "malformed request body: " + why);
      } else {
        bool too_big = why == "header section too large" || why == "too many header fields";
        refuse(too_big ? 431 : 400, "malformed request: " + why);
      }
      return true;
    }
    WorkerStats::inc(worker_->stats().bytes_in, static_cast<uint64_t>(n));
    evbuffer_drain(in, static_cast<size_t>(n));
    if (n > 0) any = true;
    if (static_cast<size_t>(n) < v.iov_len && !r.parser.paused()) break;
    if (n == 0) break;
  }
  return any;
}

int Http1Conn::on_head(progs::Http1Message &m) {
  InRequest &r = *rq_;  // the parser's owner
  r.req = Request();
  r.req.method = m.method;
  r.req.path = m.target;
  r.req.scheme = ssl_ != nullptr ? "https" : "http";
  r.req.proto = m.version_minor == 0 ? "http/1.0" : "http/1.1";
  r.req.peer = peer_;
  for (auto &[name, value] : m.headers) {
    if (name == "host") {
      r.req.authority = value;
    } else if (!hop_by_hop(name)) {
      r.req.headers.emplace_back(name, value);
    }
  }
  // An absolute-form target names the authority itself, and it wins over
  // Host; handlers see the origin form.
  if (std::optional<std::string_view> authority = progs::target_authority(m.target)) {
    r.req.authority = std::string(*authority);
    r.req.path = progs::origin_form(m.target);
  }
  // HTTP/1.1 requires exactly one Host (it may be empty), so that every
  // component on the way agrees on which origin is asked.
  size_t hosts = m.header_count("host");
  r.req.malformed = m.method.empty() || m.target.empty() || hosts > 1 ||
                    (hosts == 0 && m.version_minor >= 1) || m.version_major != 1;
  // Whatever follows a malformed head cannot be trusted to be framed as
  // the client meant: its answer is the connection's last.
  if (r.req.malformed) keep_alive_ = false;
  r.req.has_body = m.chunked || (m.content_length && *m.content_length > 0);
  r.req.file_bodies = ssl_ == nullptr;
  r.head_request = m.method == "HEAD";
  keep_alive_ = keep_alive_ && m.keep_alive && !m.upgrade;
  std::optional<std::string_view> expect = m.header("expect");
  r.expect_continue =
      r.req.has_body && expect && strncasecmp(expect->data(), "100-continue", 12) == 0;
  r.start = progs::now_seconds();
  reused_ = had_request_;
  had_request_ = true;
  WorkerStats &st = worker_->stats();
  WorkerStats::inc(st.requests);
  WorkerStats::inc(st.streams_open);
  arm_deadline();  // a whole head is progress; its bytes alone were not
  set_progress(progs::Progress::kServing);
  r.ex = worker_->handler().start(r.req, *this);
  if (r.ex == nullptr) {
    WorkerStats::dec(st.streams_open);
    return progs::Http1Parser::kFail;
  }
  // The client waits for a 100 before it sends the body; the handler has
  // not answered, so the body will be read.
  if (!r.responded) send_continue();
  return 0;
}

int Http1Conn::on_body(std::span<const uint8_t> data) {
  InRequest &r = *rq_;
  if (r.ex == nullptr) return progs::Http1Parser::kFail;
  r.unconsumed += data.size();
  arm_deadline();
  r.ex->on_body(data);
  return 0;
}

int Http1Conn::on_message_complete(progs::Http1Message &m) {
  InRequest &r = *rq_;
  r.request_done = true;
  keep_alive_ = keep_alive_ && m.keep_alive && !m.upgrade;
  if (r.ex != nullptr) r.ex->on_body_end();
  // The next request waits until this one is answered: responses leave in
  // the order of the requests.
  return progs::Http1Parser::kPause;
}

void Http1Conn::respond(int status, progs::HeaderList &headers, bool with_body,
                        bool with_trailers) {
  if (rq_ == nullptr || rq_->responded || closed_ || flushing_) return;
  InRequest &r = *rq_;
  r.responded = true;
  r.status = status;
  if (worker_->shutting_down()) keep_alive_ = false;
  // Refused before the request body is in: the client may stop sending it,
  // so the connection cannot carry another request.  (A success, such as an
  // echo, goes on reading the body while it answers.)
  if (!r.request_done && r.req.has_body && status >= 300) keep_alive_ = false;
  // An answer that will read the body (an echo) goes after the 100 the
  // client waits for; a refusal goes instead of it, and the body is never
  // read.
  if (status < 300) send_continue();
  bool http10 = r.req.proto == "http/1.0";
  // Made in the thread's own string, which keeps its room from one
  // response to the next.
  thread_local std::string head;
  head.clear();
  head += "HTTP/1.1 ";
  head += status_line(status);
  head += "\r\n";
  add_response_fields(headers);
  // Chunked instead of a length, for the trailer.
  if (with_trailers) headers.remove("content-length");
  bool has_length = false;
  for (const auto &[name, value] : headers.fields()) {
    if (name == "content-length") {
      has_length = true;
      uint64_t n = 0;
      const char *end = value.data() + value.size();
      if (std::from_chars(value.data(), end, n).ptr == end) r.length = n;
    }
    append_field(head, name, value);
  }
  if (with_body && !has_length) {
    if (http10) {
      keep_alive_ = false;  // the end of the body is the end of the connection
    } else {
      r.chunked_out = true;
      head += "transfer-encoding: chunked\r\n";
    }
  } else if (!with_body && !has_length && !r.head_request && status != 204 && status != 304) {
    head += "content-length: 0\r\n";
  }
  r.trailers = with_trailers && r.chunked_out;
  if (!keep_alive_) {
    head += "connection: close\r\n";
  } else if (http10) {
    head += "connection: keep-alive\r\n";
  }
  head += "\r\n";
  evbuffer *out = output();
  if (out == nullptr) return;
  evbuffer_add(out, head.data(), head.size());
  if (!with_body) r.response_done = true;
  kick();
}

// Plain TCP: a body that is one run of a file goes into the output as the
// file itself, sent from the page cache by sendfile without a copy.
bool Http1Conn::send_file_body() {
  InRequest &r = *rq_;
  if (ssl_ != nullptr || r.chunked_out || (file_out_ != nullptr && file_out_->busy)) return false;
  uint64_t offset = 0, length = 0;
  int fd = r.ex->take_file_body(&offset, &length);
  if (fd < 0) return false;
  if (file_out_ == nullptr) file_out_ = new (std::nothrow) FileInOutput;
  evbuffer_file_segment *seg =
      file_out_ == nullptr
          ? nullptr
          : evbuffer_file_segment_new(fd, static_cast<ev_off_t>(offset),
                                      static_cast<ev_off_t>(length), EVBUF_FS_CLOSE_ON_FREE);
  if (seg == nullptr) {
    close(fd);
    close_now("out of memory");
    return true;
  }
  file_out_->busy = true;
  evbuffer_file_segment_add_cleanup_cb(seg, FileInOutput::cleanup, file_out_);
  int rv = evbuffer_add_file_segment(stream_->output(), seg, 0,
                                     static_cast<ev_off_t>(length));
  evbuffer_file_segment_free(seg);  // the output holds its own reference
  if (rv != 0) {
    close_now("out of memory");
    return true;
  }
  r.sent += length;
  WorkerStats::inc(worker_->stats().bytes_out, length);
  r.response_done = true;
  return true;
}

bool Http1Conn::pump_body() {
  InRequest &r = *rq_;
  evbuffer *out = output();
  if (out == nullptr) return true;
  if (send_file_body()) return true;
  bool any = false;
  while (evbuffer_get_length(out) < kOutputHigh) {
    evbuffer_iovec v;
    const size_t pre = r.chunked_out ? 10 : 0;  // "%08zx\r\n"
    // Room for what is left of a body of known length, at most a chunk (a
    // small body then often fits behind the head, with no allocation).
    size_t want = kChunk;
    if (r.length != InRequest::kUnknown) {
      uint64_t left = r.length > r.sent ? r.length - r.sent : 0;
      if (left < want) want = left > 0 ? static_cast<size_t>(left) : 1;
    }
    if (evbuffer_reserve_space(out, static_cast<ev_ssize_t>(want + pre + 2), &v, 1) < 1) {
      close_now("out of memory");
      return true;
    }
    auto *base = static_cast<uint8_t *>(v.iov_base);
    bool eof = false;
    ssize_t n = r.ex->read_body(std::span<uint8_t>(base + pre, want), &eof);
    if (n == Exchange::kWait) {
      v.iov_len = 0;
      evbuffer_commit_space(out, &v, 1);
      r.waiting = true;
      break;
    }
    if (n < 0) {
      v.iov_len = 0;
      evbuffer_commit_space(out, &v, 1);
      close_now("response body failed");
      return true;
    }
    size_t len = static_cast<size_t>(n);
    if (!r.chunked_out) {
      v.iov_len = len;
    } else if (len > 0) {
      // The chunk's size goes in front of the bytes already in place.
      char size[24];
      snprintf(size, sizeof size, "%08x\r\n", static_cast<unsigned>(len));
      memcpy(base, size, 10);
      base[pre + len] = '\r';
      base[pre + len + 1] = '\n';
      v.iov_len = pre + len + 2;
    } else {
      v.iov_len = 0;
    }
    evbuffer_commit_space(out, &v, 1);
    r.sent += static_cast<uint64_t>(n);
    WorkerStats::inc(worker_->stats().bytes_out, static_cast<uint64_t>(n));
    any = true;
    if (eof) {
      if (r.chunked_out) {
        std::string tail = "0\r\n";
        progs::HeaderList t;
        if (r.trailers && r.ex->trailers(t)) append_fields(tail, t);
        tail += "\r\n";
        evbuffer_add(out, tail.data(), tail.size());
      }
      r.response_done = true;
      break;
    }
    if (n == 0) break;
  }
  return any;
}

void Http1Conn::finish_exchange(CloseReason reason) {
  InRequest &r = *rq_;
  worker_->access_log(peer_, r.req.proto, r.req.method, r.req.path, r.status, r.sent, r.start,
                      reason == CloseReason::kComplete ? nullptr : "closed",
                      // The handler's words only for a log that shows them.
                      r.ex != nullptr && !worker_->opts().quiet ? r.ex->log_note() : std::string(),
                      &r.req);
  WorkerStats::dec(worker_->stats().streams_open);
  std::unique_ptr<Exchange> ex = std::move(r.ex);
  if (ex != nullptr) ex->on_close(reason);
  ex.reset();
  r.req = Request();
  r.status = 0;
  r.head_request = r.request_done = r.responded = r.response_done = false;
  r.chunked_out = r.trailers = r.waiting = r.expect_continue = false;
  r.sent = r.unconsumed = 0;
  r.length = InRequest::kUnknown;
  if (reason != CloseReason::kComplete) return;
  if (!keep_alive_ || worker_->shutting_down() || peer_eof_) {
    close_after_flush("");
    return;
  }
  r.parser.resume();
  arm_deadline();
}

void Http1Conn::send_continue() {
  InRequest &r = *rq_;
  if (!r.expect_continue || r.request_done) return;
  r.expect_continue = false;
  evbuffer *out = output();
  if (out == nullptr) return;
  evbuffer_add(out, "HTTP/1.1 100 Continue\r\n\r\n", 25);
  kick();  // the client waits for it: it leaves with the next pass
}

void Http1Conn::drop_exchange() {
  WorkerStats::dec(worker_->stats().streams_open);
  std::unique_ptr<Exchange> ex = std::move(rq_->ex);
  if (ex != nullptr) ex->on_close(CloseReason::kConnectionGone);
}

void Http1Conn::refuse(int status, const std::string &why) {
  std::string msg = http1_local_response(status);
  evbuffer *out = output();
  if (out == nullptr) return;
  evbuffer_add(out, msg.data(), msg.size());
  worker_->access_log(peer_, "http/1.1", "-", "-", status, 0, progs::now_seconds(), nullptr);
  close_after_flush(why);
}

void Http1Conn::resume() {
  if (rq_ != nullptr) rq_->waiting = false;
  kick();
}

void Http1Conn::consume(size_t n) {
  if (rq_ == nullptr) return;
  uint64_t &unconsumed = rq_->unconsumed;
  bool was_full = unconsumed >= kMaxUnconsumed;
  unconsumed -= n < unconsumed ? n : unconsumed;
  if (was_full && unconsumed < kMaxUnconsumed) kick();
}

void Http1Conn::abort(Abort) { close_now("response aborted"); }

void Http1Conn::shut_down() {
  if (closed_ || flushing_) return;
  keep_alive_ = false;  // the response in progress, or the next one, is the last
  if (rq_ != nullptr && rq_->ex != nullptr) return;
  if ((rq_ != nullptr && rq_->parser.in_message()) || input_length() > 0) {
    kick();  // a request on its way: answered, then the connection closes
    return;
  }
  // Idle: kept for one more request for kDrainWait, then closed as idle.
  set_deadline(kDrainWait.tv_sec * 1000 + kDrainWait.tv_usec / 1000);
}

void Http1Conn::close_after_flush(const std::string &reason) {
  if (closed_ || flushing_) return;
  if (close_reason_.empty()) close_reason_ = reason;
  flushing_ = true;
  cancel();
  if (reading_paused_) {
    // What still comes in is read and dropped.
    reading_paused_ = false;
    stream_->want_read(true);
  }
  if (in_ != nullptr) evbuffer_drain(in_, evbuffer_get_length(in_));
  flush_output();
}

void Http1Conn::close_now(const std::string &reason) {
  if (closed_) return;
  if (close_reason_.empty()) close_reason_ = reason;
  finish();
}

void Http1Conn::finish() {
  if (closed_) return;
  closed_ = true;
  if (rq_ != nullptr && rq_->ex != nullptr) finish_exchange(CloseReason::kConnectionGone);
  cancel_deferred();
  cancel();
  idle_release_.cancel();
  // The descriptor is closed now, not when the object is reaped: a
  // connection closed to make room gives its place back at once.
  stream_.reset();
  ssl_ = nullptr;
  const Options &o = worker_->opts();
  const std::string &why = close_reason_;
  if (o.verbose || (!why.empty() && why != "connection closed by peer" &&
                    why != "idle keep-alive connection closed" && why != progs::kEvictedReason &&
                    !o.quiet)) {
    diag("%s: connection closed%s%s", peer_.c_str(), why.empty() ? "" : ": ", why.c_str());
  }
  worker_->connection_closed(this);
}

}  // namespace qserver
