// SPDX-License-Identifier: MIT
#include "progs_conn.h"

#include "progs_tls.h"
#include "progs_util.h"

#include <openssl/err.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include <unistd.h>

namespace progs {

namespace {
// What one read asks the socket for: a bulk download costs a wakeup and a
// read per 128 KiB, not per 4 or 16 KiB.
constexpr size_t kReadPiece = 128 * 1024;
// Reads per readable event at most, so that one busy peer does not keep
// the others waiting.
constexpr int kReadsPerEvent = 16;
// Passes of quilex_session_send per event while the socket takes all.
constexpr int kSendPasses = 16;
// A TLS connection this long without a read or a write gives back its
// buffers: an idle one holds some 34 KiB less.
constexpr struct timeval kTrimAfter = {1, 0};

// FileFrame's blocks are kept for reuse once written: the memory stays
// mapped and warm.  Output freed and allocated afresh for every frame cost
// a page fault per page, as the allocator gave memory back to the system
// and took it again (a fifth of the server's time in a bulk transfer).
constexpr size_t kPoolMax = 32;  // free blocks kept per thread (512 KiB)
constexpr size_t kBlockSize = 16384;
thread_local uint8_t *t_free_blocks[kPoolMax];
thread_local size_t t_free_count = 0;
thread_local bool t_pool_gone = false;
// Frees the thread's free blocks when it ends; blocks written after that
// are freed at once.
struct PoolRelease {
  ~PoolRelease() {
    while (t_free_count > 0) delete[] t_free_blocks[--t_free_count];
    t_pool_gone = true;
  }
};
thread_local PoolRelease t_pool_release;

uint8_t *take_block() {
  static_cast<void>(&t_pool_release);  // registers the release at thread exit
  if (t_free_count > 0) return t_free_blocks[--t_free_count];
  return new (std::nothrow) uint8_t[kBlockSize];
}

// Also evbuffer's cleanup of a block the output has written (or dropped).
void give_block(const void *data, size_t, void *) {
  auto *b = static_cast<uint8_t *>(const_cast<void *>(data));
  if (t_pool_gone || t_free_count == kPoolMax) {
    delete[] b;
    return;
  }
  t_free_blocks[t_free_count++] = b;
}
}  // namespace

Connection::Connection(event_base *base, evutil_socket_t fd, SSL *ssl, std::string_view early,
                       int timeout_seconds, double linger_seconds)
    : base_(base),
      events_(this),
      ssl_(ssl),
      timeout_seconds_(timeout_seconds),
      linger_seconds_(linger_seconds) {
  stream_ = std::make_unique<Stream>(base, fd, ssl, &events_);
  last_activity_ = now_seconds();
  idle_timer_ = evtimer_new(base_, idle_cb, this);
  if (timeout_seconds_ > 0) arm_timer(timeout_seconds_);
  bool ok = stream_->ok();
  if (ok && !early.empty()) {
    in_ = evbuffer_new();
    ok = in_ != nullptr && evbuffer_add(in_, early.data(), early.size()) == 0;
  }
  if (!ok) {
    schedule_kick();  // closes, from the event loop
  } else if (ssl != nullptr && !SSL_is_init_finished(ssl)) {
    handshake_ = std::make_unique<TlsHandshake>(base, fd, ssl, &events_);
    // The connection's own idle timer is the handshake's deadline.
    if (!handshake_->start(0)) {
      handshake_.reset();
      schedule_kick();
    }
  } else {
    ready_ = true;
    update_reading();
  }
  if (ssl != nullptr) {
    trim_timer_ = evtimer_new(base_, trim_cb, this);
    last_io_ = last_activity_;
    if (trim_timer_ != nullptr) evtimer_add(trim_timer_, &kTrimAfter);
  }
}

void Connection::io_seen(double now) {
  last_io_ = now;
  if (trimmed_) {
    trimmed_ = false;
    if (trim_timer_ != nullptr) evtimer_add(trim_timer_, &kTrimAfter);
  }
}

void Connection::trim_cb(evutil_socket_t, short, void *arg) {
  auto *c = static_cast<Connection *>(arg);
  if (c->closed_) return;
  double quiet = now_seconds() - c->last_io_;
  double after = static_cast<double>(kTrimAfter.tv_sec);
  if (quiet < after || !c->ready_ || c->stream_->pending() > 0 || c->has_buffered()) {
    // Looked at again a whole period after the last read or write.
    struct timeval tv = to_timeval(quiet < after ? after - quiet : after);
    evtimer_add(c->trim_timer_, &tv);
    return;
  }
  c->stream_->trim();
  c->trimmed_ = true;
}

Connection::~Connection() {
  if (idle_timer_ != nullptr) event_free(idle_timer_);
  if (kick_ != nullptr) event_free(kick_);
  if (rate_timer_ != nullptr) event_free(rate_timer_);
  if (trim_timer_ != nullptr) event_free(trim_timer_);
  quilex_session_del(session_);
  handshake_.reset();
  stream_.reset();
  if (in_ != nullptr) evbuffer_free(in_);
}

bool Connection::limit_read_rate(size_t bytes_per_second) {
  if (closed_ || bytes_per_second == 0) return false;
  // Ticks of 100 ms keep the flow smooth, with a burst of one tick's worth;
  // below 10 bytes per second the tick is a second.
  rate_tick_ = {0, 100000};
  size_t per_tick = bytes_per_second / 10;
  if (per_tick == 0) {
    rate_tick_ = {1, 0};
    per_tick = bytes_per_second;
  }
  if (rate_timer_ == nullptr) rate_timer_ = evtimer_new(base_, rate_cb, this);
  if (rate_timer_ == nullptr) return false;
  rate_per_tick_ = per_tick;
  rate_budget_ = per_tick;
  evtimer_add(rate_timer_, &rate_tick_);
  return true;
}

// A new tick's budget; reading goes on if it stopped for want of one.
void Connection::rate_cb(evutil_socket_t, short, void *arg) {
  auto *c = static_cast<Connection *>(arg);
  if (c->closed_) return;
  c->rate_budget_ = c->rate_per_tick_;
  // Ticking only while the budget is spent: an idle connection costs no
  // wakeups.
  c->update_reading();
}

bool Connection::start_session(uint16_t version, bool server,
                               const quilex_session_callbacks &callbacks) {
  version_ = version;
  int r = server ? quilex_session_server_new_sized(&session_, version, &callbacks,
                                                   sizeof callbacks, this)
                 : quilex_session_client_new_sized(&session_, version, &callbacks,
                                                   sizeof callbacks, this);
  if (r != 0) {
    session_ = nullptr;
    close_now(std::string("cannot create a session: ") + quilex_strerror(r));
    return false;
  }
  return true;
}

ssize_t Connection::send_callback(quilex_session *, const uint8_t *data,
                                  size_t length, int, void *user_data) {
  auto *c = static_cast<Connection *>(user_data);
  if (c->closed_ || c->flushing_ || !c->ready_) return QUILEX_ERR_WOULD_BLOCK;
  evbuffer *out = c->stream_->output();
  if (out == nullptr) return QUILEX_ERR_CALLBACK_FAILURE;
  if (evbuffer_get_length(out) >= kOutputHigh) {
    c->send_blocked_ = true;
    return QUILEX_ERR_WOULD_BLOCK;
  }
  if (evbuffer_add(out, data, length) != 0) return QUILEX_ERR_CALLBACK_FAILURE;
  return static_cast<ssize_t>(length);
}

void Connection::pump() {
  if (closed_ || flushing_ || session_ == nullptr || in_library_ || !ready_) return;
  // Input left in the buffer while it was held raises no read event: it
  // goes on from the event loop, where no caller's frames are on the stack.
  if (has_buffered() && !input_held()) schedule_kick();
  int passes = 0;
  for (; passes < kSendPasses; ++passes) {
    send_blocked_ = false;
    in_library_ = true;
    int r = quilex_session_send(session_);
    in_library_ = false;
    if (closed_) return;
    if (r < 0) {
      close_after_flush(std::string("session error: ") + quilex_strerror(r),
                        CloseCause::kSession);
      return;
    }
    // What this pass produced leaves in one write.
    if (!flush()) return;
    // The socket took it all at once: the session goes on without waiting
    // for an event (none would come).
    if (!send_blocked_ || stream_->pending() > 0) break;
  }
  if (passes == kSendPasses) schedule_kick();  // a bulk sender: let others run too
  if (quilex_session_want_read(session_) == 0 &&
      quilex_session_want_write(session_) == 0) {
    close_after_flush("");
    return;
  }
  size_t queued = quilex_session_get_outbound_queue_size(session_);
  if (!queue_paused_ && queued > kMaxQueuedFrames) {
    queue_paused_ = true;
  } else if (queue_paused_ && queued <= kMaxQueuedFrames / 2) {
    queue_paused_ = false;
  }
  update_reading();
}

void Connection::process_input() {
  if (closed_ || flushing_ || in_library_) return;
  if (!feed_buffered()) return;
  after_input();
  if (closed_) return;
  if (session_ != nullptr) {
    pump();
  } else {
    flush();
    if (!closed_) update_reading();
  }
}

void Connection::note_activity() { last_activity_ = now_seconds(); }

void Connection::set_timeout(int seconds) {
  timeout_seconds_ = seconds;
  last_activity_ = now_seconds();
  if (idle_timer_ == nullptr || lingering_ || closed_) return;
  if (seconds > 0) {
    arm_timer(seconds);
  } else {
    evtimer_del(idle_timer_);
  }
}

bool Connection::write_raw(const void *data, size_t length) {
  if (closed_ || !stream_->ok()) return false;
  evbuffer *out = stream_->output();
  if (out == nullptr || evbuffer_add(out, data, length) != 0) return false;
  schedule_kick();
  return kick_ != nullptr;
}

size_t Connection::output_length() const {
  return closed_ || !stream_->ok() ? 0 : stream_->pending();
}

void FileFrame::clear() {
  for (size_t i = 0; i < count_; ++i) give_block(blocks_[i], 0, nullptr);
  count_ = 0;
  total_ = 0;
}

bool FileFrame::read(int fd, uint64_t offset, size_t length, size_t head_room) {
  static_assert(kBlock == kBlockSize);
  clear();
  size_t total = head_room + length;
  if (total > kMaxBlocks * kBlock) return false;
  for (size_t at = 0; at < total; at += kBlock) {
    uint8_t *b = take_block();
    if (b == nullptr) {
      clear();
      return false;
    }
    blocks_[count_++] = b;
    size_t fill = std::min(kBlock, total - at);
    size_t used = at < head_room ? std::min(fill, head_room - at) : 0;
    uint64_t file_at = offset + (at + used - head_room);
    while (used < fill) {
      ssize_t n = pread(fd, b + used, fill - used, static_cast<off_t>(file_at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {  // the file shrank (or cannot be read)
        clear();
        return false;
      }
      used += static_cast<size_t>(n);
      file_at += static_cast<uint64_t>(n);
    }
  }
  head_room_ = head_room;
  total_ = total;
  return true;
}

ssize_t Connection::write_file_frame(std::span<const uint8_t> head, FileFrame &frame) {
  if (closed_ || flushing_ || !ready_) return 0;
  if (head.size() != frame.head_room_ || frame.empty()) return -1;
  evbuffer *out = stream_->output();
  if (out == nullptr) return -1;
  if (evbuffer_get_length(out) >= kOutputHigh) {
    send_blocked_ = true;
    return 0;
  }
  if (!head.empty()) memcpy(frame.blocks_[0], head.data(), head.size());
  size_t total = frame.total_;
  size_t count = frame.count_;
  frame.count_ = 0;
  frame.total_ = 0;
  for (size_t i = 0; i < count; ++i) {
    size_t len = std::min(FileFrame::kBlock, total - i * FileFrame::kBlock);
    if (evbuffer_add_reference(out, frame.blocks_[i], len, give_block, nullptr) != 0) {
      // Out of memory: the session fails, and the connection ends within
      // this frame.
      for (size_t j = i; j < count; ++j) give_block(frame.blocks_[j], 0, nullptr);
      return -1;
    }
  }
  return static_cast<ssize_t>(total);
}

void Connection::schedule_kick() {
  if (closed_) return;
  if (kick_ == nullptr) kick_ = event_new(base_, -1, 0, kick_cb, this);
  if (kick_ != nullptr) event_active(kick_, 0, 0);
}

void Connection::kick_cb(evutil_socket_t, short, void *arg) {
  auto *c = static_cast<Connection *>(arg);
  if (c->closed_) return;
  c->on_kick();
  if (c->closed_) return;
  if (!c->ready_) {
    // No stream, or no handshake, could be made.
    if (c->handshake_ == nullptr) c->close_now("out of memory");
    return;
  }
  if (c->session_ != nullptr && !c->flushing_) {
    if (c->has_buffered() && !c->input_held()) {
      if (!c->feed_buffered()) return;
      c->after_input();
      if (c->closed_) return;
    }
    c->pump();
    return;
  }
  if (!c->flush()) return;
  if (c->flushing_ && !c->lingering_ && c->stream_->pending() == 0) c->begin_linger();
}

bool Connection::flush() {
  if (closed_) return false;
  uint64_t before = stream_->written();
  if (!stream_->flush()) {
    stream_failed();
    return false;
  }
  // The socket took output: the peer is reading.
  if (stream_->written() != before) {
    last_activity_ = now_seconds();
    io_seen(last_activity_);
  }
  return true;
}

// Every SPDY frame, control or DATA, has an 8-byte head whose last three
// bytes are the payload length.
void Connection::count_frames(const uint8_t *data, size_t length) {
  while (length > 0) {
    if (frame_head_have_ < sizeof frame_head_) {
      size_t take = std::min(sizeof frame_head_ - frame_head_have_, length);
      memcpy(frame_head_ + frame_head_have_, data, take);
      frame_head_have_ += take;
      data += take;
      length -= take;
      if (frame_head_have_ < sizeof frame_head_) break;
      frame_payload_left_ = (uint32_t{frame_head_[5]} << 16) |
                            (uint32_t{frame_head_[6]} << 8) | frame_head_[7];
    } else {
      size_t take = std::min<size_t>(frame_payload_left_, length);
      frame_payload_left_ -= static_cast<uint32_t>(take);
      data += take;
      length -= take;
    }
    if (frame_payload_left_ == 0) {
      frame_head_have_ = 0;
      note_activity();
      on_frame_received();
    }
  }
}

bool Connection::deliver(const uint8_t *data, size_t length) {
  on_input(data, length);
  if (progress_by_frames_) count_frames(data, length);
  in_library_ = true;
  ssize_t r = quilex_session_mem_recv(session_, data, length);
  in_library_ = false;
  if (r < 0 && !closed_) {
    close_after_flush(std::string("session error: ") + quilex_strerror(static_cast<int>(r)),
                      CloseCause::kSession);
  }
  return r >= 0 && !closed_;
}

size_t Connection::consume(const uint8_t *data, size_t length) {
  size_t used = 0;
  while (used < length && !closed_ && !flushing_) {
    if (session_ == nullptr) {
      // Before the session: the owner's own protocol (an HTTP/1.1 request
      // that may upgrade to SPDY).
      size_t n = on_preface_input(data + used, length - used);
      if (n == 0) break;
      used += std::min(n, length - used);
      continue;
    }
    if (input_held()) break;
    size_t n = length - used;
    if (max_input_piece_ != 0 && n > max_input_piece_) n = max_input_piece_;
    if (!deliver(data + used, n)) break;
    used += n;
  }
  // Closing: what was not used is dropped.
  return closed_ || flushing_ ? length : used;
}

bool Connection::keep_input(const uint8_t *data, size_t length) {
  if (in_ == nullptr) in_ = evbuffer_new();
  if (in_ == nullptr || evbuffer_add(in_, data, length) != 0) {
    close_now("out of memory");
    return false;
  }
  return true;
}

bool Connection::feed_buffered() {
  while (has_buffered() && !closed_ && !flushing_) {
    evbuffer_iovec v;
    if (evbuffer_peek(in_, -1, nullptr, &v, 1) < 1) break;
    size_t used = consume(static_cast<const uint8_t *>(v.iov_base), v.iov_len);
    if (closed_) return false;
    evbuffer_drain(in_, std::min(used, v.iov_len));
    if (used < v.iov_len) break;
  }
  return !closed_ && !flushing_;
}

void Connection::update_reading() {
  if (closed_ || !ready_) return;
  bool want;
  if (lingering_) {
    want = true;
  } else if (flushing_) {
    want = false;
  } else {
    // Input not used yet is all the buffer holds: the rest waits in the
    // kernel until it is used.
    want = !queue_paused_ && !has_buffered() && (session_ == nullptr || !input_held());
  }
  if (want && rate_timer_ != nullptr && rate_budget_ == 0) {
    want = false;
    if (!evtimer_pending(rate_timer_, nullptr)) evtimer_add(rate_timer_, &rate_tick_);
  }
  stream_->want_read(want);
}

void Connection::handle_readable() {
  if (closed_) return;
  if (!stream_->error().empty()) {
    stream_failed();
    return;
  }
  if (lingering_ || flushing_) {
    // Closing: what still comes in is read and dropped, until the peer
    // closes too.
    uint8_t drop[4096];
    for (int reads = 0; reads < kReadsPerEvent; ++reads) {
      ssize_t n = stream_->read(drop, sizeof drop);
      if (n == Stream::kWouldBlock) break;
      last_activity_ = now_seconds();
      if (n <= 0) {
        if (lingering_) {
          finish();
        } else {
          stream_->want_read(false);
        }
        return;
      }
    }
    return;
  }
  // One buffer per thread: input goes from it straight to the session.
  // A connection handled from inside another's callbacks reads into its
  // own buffer instead.
  thread_local std::unique_ptr<uint8_t[]> shared_buf;
  thread_local bool busy = false;
  if (shared_buf == nullptr) shared_buf.reset(new (std::nothrow) uint8_t[kReadPiece]);
  uint8_t small[4096];
  const bool own = busy || shared_buf == nullptr;
  uint8_t *buf = own ? small : shared_buf.get();
  const size_t size = own ? sizeof small : kReadPiece;
  if (!own) busy = true;
  bool got = false;
  bool eof = false;
  for (int reads = 0; reads < kReadsPerEvent; ++reads) {
    if (closed_ || flushing_ || has_buffered() || queue_paused_) break;
    if (session_ != nullptr && input_held()) break;
    size_t want = size;
    if (rate_timer_ != nullptr) {
      if (rate_budget_ == 0) break;
      want = std::min(want, rate_budget_);
    }
    ssize_t n = stream_->read(buf, want);
    if (n == Stream::kWouldBlock) break;
    if (n == Stream::kError) {
      if (!own) busy = false;
      stream_failed();
      return;
    }
    if (n == 0) {
      eof = true;
      break;
    }
    if (!got && trim_timer_ != nullptr) io_seen(now_seconds());
    got = true;
    if (rate_timer_ != nullptr) rate_budget_ -= static_cast<size_t>(n);
    if (input_is_activity_) last_activity_ = now_seconds();
    size_t len = static_cast<size_t>(n);
    size_t used = consume(buf, len);
    if (closed_) break;
    if (used < len && !keep_input(buf + used, len - used)) break;
    if (len < want && !stream_->has_buffered_input()) break;
  }
  if (!own) busy = false;
  if (closed_) return;
  if (eof) {
    end_of_input();
    return;
  }
  if (flushing_) return;
  if (got) {
    after_input();
    if (closed_ || flushing_) return;
  }
  if (session_ != nullptr) {
    pump();
    return;
  }
  // Answers of the owner's own (write_raw) leave with this batch.
  if (!flush()) return;
  update_reading();
}

void Connection::end_of_input() {
  // What arrived before the end still counts.
  if (!flushing_ && has_buffered()) {
    feed_buffered();
    if (closed_) return;
    if (!flushing_) after_input();
    if (closed_) return;
  }
  if (session_ == nullptr && !flushing_ && stream_->pending() > 0) {
    // Answers to requests that came before the end (the peer shut only
    // its sending side) still leave.
    close_after_flush("connection closed by peer", CloseCause::kPeerClosed);
    return;
  }
  if (flushing_) {
    stream_->want_read(false);
    return;
  }
  close_now("connection closed by peer", CloseCause::kPeerClosed);
}

void Connection::stream_failed() {
  if (closed_) return;
  if (lingering_) {
    finish();
    return;
  }
  if (ssl_ != nullptr && stream_->tls_error() != 0) {
    TlsFailure f = describe_tls_failure(ssl_, stream_->tls_error());
    close_now(f.message, f.certificate ? CloseCause::kTlsCertificate
                         : f.handshake ? CloseCause::kTlsHandshake
                                       : CloseCause::kTls);
    return;
  }
  close_now(stream_->error().empty() ? "connection error" : stream_->error(),
            CloseCause::kTransport);
}

void Connection::handle_drained() {
  if (closed_) return;
  last_activity_ = now_seconds();
  io_seen(last_activity_);
  if (flushing_) {
    if (!lingering_) begin_linger();
    return;
  }
  if (session_ != nullptr) {
    pump();
    return;
  }
  // Preface input may have waited for the output to drain.
  process_input();
}

void Connection::handshake_done(bool ok) {
  if (closed_) return;
  if (!ok) {
    const TlsFailure &f = handshake_->failure();
    close_now(f.message, f.certificate ? CloseCause::kTlsCertificate : CloseCause::kTlsHandshake);
    return;
  }
  handshake_.reset();
  ready_ = true;
  last_activity_ = now_seconds();
  update_reading();
  on_transport_ready();
}

void Connection::arm_timer(double seconds) {
  if (idle_timer_ == nullptr) return;
  struct timeval tv = to_timeval(seconds);
  evtimer_add(idle_timer_, &tv);
}

// Everything is written.  Closing the socket now would turn any frame the
// peer still sends (a WINDOW_UPDATE, its own GOAWAY) into a TCP reset that
// can destroy data it has not read yet.  So the sending side is shut, and
// input is read and dropped until the peer closes or linger_seconds pass.
void Connection::begin_linger() {
  if (linger_seconds_ <= 0 || !ready_) {
    finish();
    return;
  }
  lingering_ = true;
  stream_->shutdown_write();  // TLS close_notify, then the TCP half-close
  update_reading();
  arm_timer(linger_seconds_);
}

void Connection::close_after_flush(const std::string &reason, CloseCause cause) {
  if (closed_ || flushing_) return;
  if (close_cause_ == CloseCause::kNone) {
    close_reason_ = reason;
    close_cause_ = cause;
  }
  flushing_ = true;
  if (!ready_) {
    finish();
    return;
  }
  if (stream_->pending() == 0) {
    // Nothing to wait for: the linger reads on (or the connection ends),
    // with no turning the read interest off and on again in between.
    begin_linger();
    return;
  }
  stream_->want_read(false);
  // The output leaves from the event loop (this may run inside a library
  // call).
  schedule_kick();
}

void Connection::close_now(const std::string &reason, CloseCause cause) {
  if (closed_) return;
  if (close_cause_ == CloseCause::kNone) {
    close_reason_ = reason;
    close_cause_ = cause;
  }
  finish();
}

void Connection::finish() {
  if (closed_) return;
  closed_ = true;
  if (idle_timer_ != nullptr) {
    event_free(idle_timer_);
    idle_timer_ = nullptr;
  }
  if (kick_ != nullptr) {
    event_free(kick_);
    kick_ = nullptr;
  }
  if (rate_timer_ != nullptr) {
    event_free(rate_timer_);
    rate_timer_ = nullptr;
  }
  if (trim_timer_ != nullptr) {
    event_free(trim_timer_);
    trim_timer_ = nullptr;
  }
  quilex_session_del(session_);
  session_ = nullptr;
  handshake_.reset();
  // Best effort close_notify after a clean flush that did not finish;
  // none after an error.
  if (ssl_ != nullptr && flushing_ && !lingering_ && ready_ && stream_->error().empty()) {
    stream_->shutdown_write();
  }
  stream_.reset();  // closes the socket (and frees the SSL)
  ssl_ = nullptr;
  on_closed();
}

void Connection::idle_cb(evutil_socket_t, short, void *arg) {
  auto *c = static_cast<Connection *>(arg);
  if (c->closed_) return;
  if (c->lingering_) {
    c->finish();
    return;
  }
  // Output the socket took while it waited (the stream writes that on its
  // own) is the peer reading.
  uint64_t written = c->stream_->written();
  if (written != c->written_seen_) {
    c->written_seen_ = written;
    c->last_activity_ = now_seconds();
  }
  double idle = now_seconds() - c->last_activity_;
  if (idle >= c->timeout_seconds_) {
    c->close_now("timed out: no traffic for " +
                     std::to_string(c->timeout_seconds_) + " s",
                 CloseCause::kTimeout);
    return;
  }
  c->arm_timer(c->timeout_seconds_ - idle);
}

}  // namespace progs
