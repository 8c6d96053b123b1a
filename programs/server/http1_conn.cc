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

#include <cstdio>
#include <cstring>
#include <new>

namespace qserver {

namespace {

// Fields that describe one hop, not the request: the front end handles
// them, a handler never sees them.
bool hop_by_hop(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "transfer-encoding" ||
         name == "upgrade" || name == "proxy-connection" || name == "te" || name == "trailer";
}

void append_fields(std::string &out, progs::HeaderList &h) {
  for (const char **p = h.nv(); p[0] != nullptr; p += 2) {
    out += p[0];
    out += ": ";
    out += p[1];
    out += "\r\n";
  }
}

constexpr double kLingerSeconds = 2.0;

}  // namespace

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
      peer_(std::move(peer)),
      parser_(progs::Http1Parser::Kind::kRequest, this) {
  kick_ = event_new(worker->base(), -1, 0, kick_cb, this);
  deadline_ = evtimer_new(worker->base(), deadline_cb, this);
  in_ = evbuffer_new();
  if (in_ != nullptr && !early.empty()) evbuffer_add(in_, early.data(), early.size());
}

Http1Conn::~Http1Conn() {
  if (kick_ != nullptr) event_free(kick_);
  if (deadline_ != nullptr) event_free(deadline_);
  if (in_ != nullptr) evbuffer_free(in_);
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
  if (kick_ == nullptr || deadline_ == nullptr || in_ == nullptr || !stream_->ok() ||
      !parser_.ok()) {
    close_now("out of memory");
    return;
  }
  // Plain TCP: file segments in the output leave with sendfile (libevent
  // maps them into memory for an output not marked as written to a socket).
  if (ssl_ == nullptr) evbuffer_set_flags(stream_->output(), EVBUFFER_FLAG_DRAINS_TO_FD);
  arm_deadline();
  stream_->want_read(true);
  run();
}

void Http1Conn::kick() {
  if (!closed_ && kick_ != nullptr) event_active(kick_, 0, 0);
}

void Http1Conn::kick_cb(evutil_socket_t, short, void *arg) { static_cast<Http1Conn *>(arg)->run(); }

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
  bool got = false;
  for (int reads = 0; reads < 16; ++reads) {
    if (!flushing_ && evbuffer_get_length(in_) >= kMaxInput) {
      stream_->want_read(false);
      reading_paused_ = true;
      break;
    }
    // A body streams in larger pieces than request heads.
    const size_t piece = ex_ != nullptr && !request_done_ ? 64 * 1024 : 16 * 1024;
    ssize_t n = stream_->read_into(in_, piece);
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
  if (got && !flushing_) run();
}

void Http1Conn::on_end_of_input() {
  if (lingering_ || flushing_) {
    // The peer has read what we sent and closed too (or gives up).
    if (lingering_) finish();
    return;
  }
  peer_eof_ = true;
  stream_->want_read(false);
  run();  // what arrived before the end still counts
  if (closed_ || flushing_) return;
  // A request complete before the close is still answered.
  if (ex_ != nullptr && request_done_) return;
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
// response before it has read it.
void Http1Conn::begin_linger() {
  lingering_ = true;
  stream_->shutdown_write();
  stream_->want_read(true);
  struct timeval tv = {static_cast<time_t>(kLingerSeconds), 0};
  evtimer_add(deadline_, &tv);
}

void Http1Conn::flush_output() {
  if (closed_) return;
  if (!stream_->flush()) {
    close_now(stream_->error());
    return;
  }
  if (flushing_ && !lingering_ && stream_->pending() == 0) begin_linger();
}

void Http1Conn::deadline_cb(evutil_socket_t, short, void *arg) {
  auto *c = static_cast<Http1Conn *>(arg);
  if (c->closed_) return;
  if (c->lingering_ || c->flushing_) {
    c->finish();
    return;
  }
  bool idle = c->ex_ == nullptr && !c->parser_.in_message() && evbuffer_get_length(c->in_) == 0;
  if (!idle) c->worker_->stats().error(ErrorKind::kTimeout);
  c->close_now(idle ? std::string("idle keep-alive connection closed")
                    : "timed out: no progress for " +
                          std::to_string(c->worker_->opts().timeout) + " s");
}

void Http1Conn::arm_deadline() {
  int seconds = worker_->opts().timeout;
  if (seconds <= 0 || deadline_ == nullptr || flushing_) return;
  struct timeval tv = {seconds, 0};
  evtimer_add(deadline_, &tv);
}

// The driver: answers the exchange in progress, retires it when both its
// request and its response are complete, and parses the next request.
void Http1Conn::step() {
  int rounds = 0;
  for (; rounds < 1000 && !closed_ && !flushing_; ++rounds) {
    bool progress = false;
    if (ex_ != nullptr && responded_ && !response_done_ && !waiting_) progress |= pump_body();
    if (closed_ || flushing_) return;
    // A response that came before the whole request (an error, say) ends
    // the connection after it: the rest of that request is never read.
    if (ex_ != nullptr && response_done_ && (request_done_ || !keep_alive_)) {
      finish_exchange(CloseReason::kComplete);
      if (closed_ || flushing_) return;
      progress = true;
    }
    if (ex_ == nullptr || !request_done_) progress |= feed_input();
    if (!progress) break;
  }
  if (closed_ || flushing_) return;
  if (rounds == 1000) kick();  // many pipelined requests: let others run too
  if (ex_ == nullptr && peer_eof_) {
    close_after_flush("connection closed by peer");
    return;
  }
  if (reading_paused_ && !peer_eof_ && evbuffer_get_length(in_) < kMaxInput) {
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
    bool more = ex_ != nullptr && responded_ && !response_done_ && !waiting_;
    if (!more || stream_->pending() > 0) return;
  }
  kick();  // a large body: let other connections run too
}

bool Http1Conn::feed_input() {
  evbuffer *in = in_;
  bool any = false;
  while (evbuffer_get_length(in) > 0 && !parser_.paused() && unconsumed_ < kMaxUnconsumed &&
         !closed_ && !flushing_) {
    evbuffer_iovec v;
    if (evbuffer_peek(in, -1, nullptr, &v, 1) < 1) break;
    ptrdiff_t n = parser_.feed(
        std::span<const uint8_t>(static_cast<const uint8_t *>(v.iov_base), v.iov_len));
    if (closed_) return true;
    if (n < 0) {
      worker_->stats().error(ErrorKind::kProtocol);
      if (ex_ != nullptr && responded_) {
        // The answer has begun: the connection is all that can be ended.
        close_now("malformed request body: " + parser_.error());
      } else if (ex_ != nullptr) {
        // The body's framing broke before anything was answered: the
        // exchange goes, and the client learns why.
        drop_exchange();
        refuse(400, "malformed request body: " + parser_.error());
      } else {
        bool too_big = parser_.error() == "header section too large" ||
                       parser_.error() == "too many header fields";
        refuse(too_big ? 431 : 400, "malformed request: " + parser_.error());
      }
      return true;
    }
    WorkerStats::inc(worker_->stats().bytes_in, static_cast<uint64_t>(n));
    evbuffer_drain(in, static_cast<size_t>(n));
    if (n > 0) any = true;
    if (static_cast<size_t>(n) < v.iov_len && !parser_.paused()) break;
    if (n == 0) break;
  }
  return any;
}

int Http1Conn::on_head(progs::Http1Message &m) {
  req_ = Request();
  req_.method = m.method;
  req_.path = m.target;
  req_.scheme = ssl_ != nullptr ? "https" : "http";
  req_.proto = m.version_minor == 0 ? "http/1.0" : "http/1.1";
  req_.peer = peer_;
  for (auto &[name, value] : m.headers) {
    if (name == "host") {
      req_.authority = value;
    } else if (!hop_by_hop(name)) {
      req_.headers.emplace_back(name, value);
    }
  }
  // An absolute-form target names the authority itself, and it wins over
  // Host; handlers see the origin form.
  if (std::optional<std::string_view> authority = progs::target_authority(m.target)) {
    req_.authority = std::string(*authority);
    req_.path = progs::origin_form(m.target);
  }
  // HTTP/1.1 requires exactly one Host (it may be empty), so that every
  // component on the way agrees on which origin is asked.
  size_t hosts = m.header_count("host");
  req_.malformed = m.method.empty() || m.target.empty() || hosts > 1 ||
                   (hosts == 0 && m.version_minor >= 1) || m.version_major != 1;
  // Whatever follows a malformed head cannot be trusted to be framed as
  // the client meant: its answer is the connection's last.
  if (req_.malformed) keep_alive_ = false;
  req_.has_body = m.chunked || (m.content_length && *m.content_length > 0);
  req_.file_bodies = ssl_ == nullptr;
  head_request_ = m.method == "HEAD";
  keep_alive_ = keep_alive_ && m.keep_alive && !m.upgrade;
  std::optional<std::string_view> expect = m.header("expect");
  expect_continue_ = req_.has_body && expect && strncasecmp(expect->data(), "100-continue", 12) == 0;
  start_ = progs::now_seconds();
  WorkerStats &st = worker_->stats();
  WorkerStats::inc(st.requests);
  WorkerStats::inc(st.streams_open);
  arm_deadline();  // a whole head is progress; its bytes alone were not
  set_progress(progs::Progress::kServing);
  ex_ = worker_->handler().start(req_, *this);
  if (ex_ == nullptr) {
    WorkerStats::dec(st.streams_open);
    return progs::Http1Parser::kFail;
  }
  // The client waits for a 100 before it sends the body; the handler has
  // not answered, so the body will be read.
  if (!responded_) send_continue();
  return 0;
}

int Http1Conn::on_body(std::span<const uint8_t> data) {
  if (ex_ == nullptr) return progs::Http1Parser::kFail;
  unconsumed_ += data.size();
  arm_deadline();
  ex_->on_body(data);
  return 0;
}

int Http1Conn::on_message_complete(progs::Http1Message &m) {
  request_done_ = true;
  keep_alive_ = keep_alive_ && m.keep_alive && !m.upgrade;
  if (ex_ != nullptr) ex_->on_body_end();
  // The next request waits until this one is answered: responses leave in
  // the order of the requests.
  return progs::Http1Parser::kPause;
}

void Http1Conn::respond(int status, progs::HeaderList &headers, bool with_body,
                        bool with_trailers) {
  if (responded_ || closed_ || flushing_) return;
  responded_ = true;
  status_ = status;
  if (worker_->shutting_down()) keep_alive_ = false;
  // Refused before the request body is in: the client may stop sending it,
  // so the connection cannot carry another request.  (A success, such as an
  // echo, goes on reading the body while it answers.)
  if (!request_done_ && req_.has_body && status >= 300) keep_alive_ = false;
  // An answer that will read the body (an echo) goes after the 100 the
  // client waits for; a refusal goes instead of it, and the body is never
  // read.
  if (status < 300) send_continue();
  bool http10 = req_.proto == "http/1.0";
  std::string head;
  head.reserve(256);
  head += "HTTP/1.1 ";
  head += status_line(status);
  head += "\r\n";
  add_response_fields(headers);
  bool has_length = false;
  for (const char **p = headers.nv(); p[0] != nullptr; p += 2) {
    if (strcmp(p[0], "content-length") == 0) {
      if (with_trailers) continue;  // chunked instead, for the trailer
      has_length = true;
    }
  }
  if (with_trailers) headers.remove("content-length");
  append_fields(head, headers);
  if (with_body && !has_length) {
    if (http10) {
      keep_alive_ = false;  // the end of the body is the end of the connection
    } else {
      chunked_out_ = true;
      head += "transfer-encoding: chunked\r\n";
    }
  } else if (!with_body && !has_length && !head_request_ && status != 204 && status != 304) {
    head += "content-length: 0\r\n";
  }
  trailers_ = with_trailers && chunked_out_;
  if (!keep_alive_) {
    head += "connection: close\r\n";
  } else if (http10) {
    head += "connection: keep-alive\r\n";
  }
  head += "\r\n";
  evbuffer_add(stream_->output(), head.data(), head.size());
  if (!with_body) response_done_ = true;
  kick();
}

// Plain TCP: a body that is one run of a file goes into the output as the
// file itself, sent from the page cache by sendfile without a copy.
bool Http1Conn::send_file_body() {
  if (ssl_ != nullptr || chunked_out_ || (file_out_ != nullptr && file_out_->busy)) return false;
  uint64_t offset = 0, length = 0;
  int fd = ex_->take_file_body(&offset, &length);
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
  sent_ += length;
  WorkerStats::inc(worker_->stats().bytes_out, length);
  response_done_ = true;
  return true;
}

bool Http1Conn::pump_body() {
  evbuffer *out = stream_->output();
  if (send_file_body()) return true;
  bool any = false;
  while (evbuffer_get_length(out) < kOutputHigh) {
    evbuffer_iovec v;
    const size_t pre = chunked_out_ ? 10 : 0;  // "%08zx\r\n"
    if (evbuffer_reserve_space(out, static_cast<ev_ssize_t>(kChunk + pre + 2), &v, 1) < 1) {
      close_now("out of memory");
      return true;
    }
    auto *base = static_cast<uint8_t *>(v.iov_base);
    bool eof = false;
    ssize_t n = ex_->read_body(std::span<uint8_t>(base + pre, kChunk), &eof);
    if (n == Exchange::kWait) {
      v.iov_len = 0;
      evbuffer_commit_space(out, &v, 1);
      waiting_ = true;
      break;
    }
    if (n < 0) {
      v.iov_len = 0;
      evbuffer_commit_space(out, &v, 1);
      close_now("response body failed");
      return true;
    }
    size_t len = static_cast<size_t>(n);
    if (!chunked_out_) {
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
    sent_ += static_cast<uint64_t>(n);
    WorkerStats::inc(worker_->stats().bytes_out, static_cast<uint64_t>(n));
    any = true;
    if (eof) {
      if (chunked_out_) {
        std::string tail = "0\r\n";
        progs::HeaderList t;
        if (trailers_ && ex_->trailers(t)) append_fields(tail, t);
        tail += "\r\n";
        evbuffer_add(out, tail.data(), tail.size());
      }
      response_done_ = true;
      break;
    }
    if (n == 0) break;
  }
  return any;
}

void Http1Conn::finish_exchange(CloseReason reason) {
  worker_->access_log(peer_, req_.proto, req_.method, req_.path, status_, sent_, start_,
                      reason == CloseReason::kComplete ? nullptr : "closed",
                      ex_ != nullptr ? ex_->log_note() : std::string(), &req_);
  WorkerStats::dec(worker_->stats().streams_open);
  std::unique_ptr<Exchange> ex = std::move(ex_);
  if (ex != nullptr) ex->on_close(reason);
  ex.reset();
  req_ = Request();
  status_ = 0;
  head_request_ = request_done_ = responded_ = response_done_ = false;
  chunked_out_ = trailers_ = waiting_ = expect_continue_ = false;
  sent_ = unconsumed_ = 0;
  if (reason != CloseReason::kComplete) return;
  if (!keep_alive_ || worker_->shutting_down() || peer_eof_) {
    close_after_flush("");
    return;
  }
  parser_.resume();
  arm_deadline();
}

void Http1Conn::send_continue() {
  if (!expect_continue_ || request_done_) return;
  expect_continue_ = false;
  evbuffer_add(stream_->output(), "HTTP/1.1 100 Continue\r\n\r\n", 25);
  kick();  // the client waits for it: it leaves with the next pass
}

void Http1Conn::drop_exchange() {
  WorkerStats::dec(worker_->stats().streams_open);
  std::unique_ptr<Exchange> ex = std::move(ex_);
  if (ex != nullptr) ex->on_close(CloseReason::kConnectionGone);
}

void Http1Conn::refuse(int status, const std::string &why) {
  std::string msg = http1_local_response(status);
  evbuffer_add(stream_->output(), msg.data(), msg.size());
  worker_->access_log(peer_, "http/1.1", "-", "-", status, 0, progs::now_seconds(), nullptr);
  close_after_flush(why);
}

void Http1Conn::resume() {
  waiting_ = false;
  kick();
}

void Http1Conn::consume(size_t n) {
  bool was_full = unconsumed_ >= kMaxUnconsumed;
  unconsumed_ -= n < unconsumed_ ? n : unconsumed_;
  if (was_full && unconsumed_ < kMaxUnconsumed) kick();
}

void Http1Conn::abort(Abort) { close_now("response aborted"); }

void Http1Conn::shut_down() {
  if (closed_ || flushing_) return;
  keep_alive_ = false;  // the response in progress, or the next one, is the last
  if (ex_ != nullptr) return;
  if (parser_.in_message() || evbuffer_get_length(in_) > 0) {
    kick();  // a request on its way: answered, then the connection closes
    return;
  }
  // Idle: kept for one more request for kDrainWait, then closed as idle.
  if (deadline_ == nullptr) {
    close_after_flush("server shutting down");
    return;
  }
  struct timeval tv = kDrainWait;
  evtimer_add(deadline_, &tv);
}

void Http1Conn::close_after_flush(const std::string &reason) {
  if (closed_ || flushing_) return;
  if (close_reason_.empty()) close_reason_ = reason;
  flushing_ = true;
  if (deadline_ != nullptr) evtimer_del(deadline_);
  if (reading_paused_) {
    // What still comes in is read and dropped.
    reading_paused_ = false;
    stream_->want_read(true);
  }
  evbuffer_drain(in_, evbuffer_get_length(in_));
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
  if (ex_ != nullptr) finish_exchange(CloseReason::kConnectionGone);
  if (kick_ != nullptr) event_del(kick_);
  if (deadline_ != nullptr) evtimer_del(deadline_);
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
