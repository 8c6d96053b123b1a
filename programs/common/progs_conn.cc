// SPDX-License-Identifier: MIT
#include "progs_conn.h"

#include "progs_tls.h"
#include "progs_util.h"

#include <event2/buffer.h>
#include <event2/bufferevent_ssl.h>
#include <openssl/err.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include <sys/socket.h>

namespace progs {

namespace {
// What libevent 2.1 reads from a socket per readable event at most.
constexpr size_t kLibeventMaxRead = 4096;
}  // namespace

Connection::Connection(event_base *base, bufferevent *bev, SSL *ssl,
                       int timeout_seconds, double linger_seconds)
    : base_(base),
      bev_(bev),
      ssl_(ssl),
      timeout_seconds_(timeout_seconds),
      linger_seconds_(linger_seconds) {
  bufferevent_setcb(bev_, read_cb, write_cb, event_cb, this);
  bufferevent_setwatermark(bev_, EV_WRITE, kOutputLow, 0);
  if (ssl_ != nullptr) {
    // Many peers close without a TLS close_notify; that is an end of input,
    // not an error.
    bufferevent_openssl_set_allow_dirty_shutdown(bev_, 1);
  }
  last_activity_ = now_seconds();
  idle_timer_ = evtimer_new(base_, idle_cb, this);
  if (timeout_seconds_ > 0) arm_timer(timeout_seconds_);
  bufferevent_enable(bev_, EV_READ | EV_WRITE);
}

Connection::~Connection() {
  if (idle_timer_ != nullptr) event_free(idle_timer_);
  quilex_session_del(session_);
  if (bev_ != nullptr) bufferevent_free(bev_);
  if (rate_cfg_ != nullptr) ev_token_bucket_cfg_free(rate_cfg_);
}

bool Connection::limit_read_rate(size_t bytes_per_second) {
  if (bev_ == nullptr || bytes_per_second == 0) return false;
  // Ticks of 100 ms keep the flow smooth, with a burst of one tick's worth;
  // below 10 bytes per second the tick is a second.  No minimum read size:
  // one would set a floor under the rate.
  struct timeval tick = {0, 100000};
  size_t per_tick = bytes_per_second / 10;
  if (per_tick == 0) {
    tick = {1, 0};
    per_tick = bytes_per_second;
  }
  ev_token_bucket_cfg *cfg = ev_token_bucket_cfg_new(per_tick, per_tick, EV_RATE_LIMIT_MAX,
                                                     EV_RATE_LIMIT_MAX, &tick);
  if (cfg == nullptr || bufferevent_set_rate_limit(bev_, cfg) != 0) {
    if (cfg != nullptr) ev_token_bucket_cfg_free(cfg);
    return false;
  }
  if (rate_cfg_ != nullptr) ev_token_bucket_cfg_free(rate_cfg_);
  rate_cfg_ = cfg;
  return true;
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
  if (c->bev_ == nullptr || c->flushing_) return QUILEX_ERR_WOULD_BLOCK;
  evbuffer *out = bufferevent_get_output(c->bev_);
  if (evbuffer_get_length(out) >= kOutputHigh) return QUILEX_ERR_WOULD_BLOCK;
  if (evbuffer_add(out, data, length) != 0) return QUILEX_ERR_CALLBACK_FAILURE;
  return static_cast<ssize_t>(length);
}

void Connection::pump() {
  if (closed_ || flushing_ || session_ == nullptr || in_library_) return;
  in_library_ = true;
  int r = quilex_session_send(session_);
  in_library_ = false;
  if (closed_) return;
  if (r < 0) {
    close_after_flush(std::string("session error: ") + quilex_strerror(r),
                      CloseCause::kSession);
    return;
  }
  if (quilex_session_want_read(session_) == 0 &&
      quilex_session_want_write(session_) == 0) {
    close_after_flush("");
    return;
  }
  size_t queued = quilex_session_get_outbound_queue_size(session_);
  bool held = input_held();
  if (!reading_paused_ && (queued > kMaxQueuedFrames || held)) {
    bufferevent_disable(bev_, EV_READ);
    reading_paused_ = true;
  } else if (reading_paused_ && queued <= kMaxQueuedFrames / 2 && !held) {
    bufferevent_enable(bev_, EV_READ);
    reading_paused_ = false;
    // Input left in the buffer while it was held raises no read event.
    if (evbuffer_get_length(bufferevent_get_input(bev_)) > 0) handle_read();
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
  if (bev_ == nullptr) return false;
  return evbuffer_add(bufferevent_get_output(bev_), data, length) == 0;
}

size_t Connection::output_length() const {
  return bev_ == nullptr ? 0 : evbuffer_get_length(bufferevent_get_output(bev_));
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

void Connection::handle_read() {
  if (closed_ || in_library_) return;
  if (input_is_activity_ || flushing_) last_activity_ = now_seconds();
  evbuffer *in = bufferevent_get_input(bev_);
  if (flushing_) {
    evbuffer_drain(in, evbuffer_get_length(in));
    return;
  }
  // Less than libevent's most per read: the socket had no more.
  bool more_waiting = evbuffer_get_length(in) >= kLibeventMaxRead;
  // Before the session: the owner's own protocol (an HTTP/1.1 request
  // that may upgrade to SPDY).
  while (session_ == nullptr && evbuffer_get_length(in) > 0 && !flushing_) {
    evbuffer_iovec v;
    if (evbuffer_peek(in, -1, nullptr, &v, 1) < 1) break;
    size_t used = on_preface_input(static_cast<const uint8_t *>(v.iov_base), v.iov_len);
    if (closed_) return;
    if (used == 0) break;
    evbuffer_drain(in, std::min(used, v.iov_len));
  }
  if (flushing_) return;
  if (session_ == nullptr) {
    // Kept until the session exists; an owner that speaks its own protocol
    // throughout (HTTP/1.1) may have the rest read in large pieces too.
    if (preface_read_ahead_ && more_waiting && evbuffer_get_length(in) == 0) read_ahead();
    return;
  }
  while (evbuffer_get_length(in) > 0 && !input_held()) {
    evbuffer_iovec v;
    if (evbuffer_peek(in, -1, nullptr, &v, 1) < 1) break;
    size_t n = v.iov_len;
    if (max_input_piece_ != 0 && n > max_input_piece_) n = max_input_piece_;
    if (!deliver(static_cast<const uint8_t *>(v.iov_base), n)) return;
    evbuffer_drain(in, n);
    if (flushing_) return;
  }
  if (more_waiting && evbuffer_get_length(in) == 0 && !read_ahead()) return;
  after_input();
  if (closed_) return;
  pump();
}

// libevent 2.1 takes at most 4096 bytes from a socket per readable event:
// a bulk download would cost a wakeup and three system calls per 4 KiB.
// Once what libevent read is handled, what else is waiting on a plain TCP
// socket is read here in larger pieces and handed to the session directly.
// End of stream and errors are left for libevent's own next read, which
// sees them too.  TLS reads whole records already, and a rate limit must
// see every byte.  false: the session failed and the connection is closing.
bool Connection::read_ahead() {
  constexpr size_t kPiece = 128 * 1024;
  if (ssl_ != nullptr || rate_cfg_ != nullptr || reading_paused_ || max_input_piece_ != 0) {
    return true;
  }
  // One buffer per thread; a connection handled from inside another's
  // callbacks reads only through libevent.
  thread_local std::unique_ptr<uint8_t[]> buf;
  thread_local bool busy = false;
  if (busy) return true;
  if (buf == nullptr) buf.reset(new (std::nothrow) uint8_t[kPiece]);
  if (buf == nullptr) return true;
  busy = true;
  evutil_socket_t fd = bufferevent_getfd(bev_);
  bool ok = true;
  for (int piece = 0; piece < 8 && !closed_ && !flushing_ && !input_held(); ++piece) {
    ssize_t r = recv(fd, buf.get(), kPiece, 0);
    if (r <= 0) break;
    if (input_is_activity_) last_activity_ = now_seconds();
    if (session_ == nullptr) {
      // The owner's own protocol: what it does not use yet waits in the
      // input buffer, ahead of anything read later.
      size_t n = static_cast<size_t>(r);
      size_t used = on_preface_input(buf.get(), n);
      if (closed_ || flushing_) break;
      if (used < n) {
        if (evbuffer_add(bufferevent_get_input(bev_), buf.get() + used, n - used) != 0) ok = false;
        break;
      }
    } else if (!deliver(buf.get(), static_cast<size_t>(r))) {
      ok = false;
      break;
    }
    if (static_cast<size_t>(r) < kPiece) break;
  }
  busy = false;
  return ok && !closed_ && !flushing_;
}

void Connection::handle_write() {
  if (closed_) return;
  last_activity_ = now_seconds();
  if (flushing_) {
    if (!lingering_ && evbuffer_get_length(bufferevent_get_output(bev_)) == 0) {
      begin_linger();
    }
    return;
  }
  // Preface input may have waited for the output to drain.
  if (session_ == nullptr) {
    handle_read();
    return;
  }
  pump();
}

void Connection::arm_timer(double seconds) {
  if (idle_timer_ == nullptr) return;
  struct timeval tv;
  tv.tv_sec = static_cast<time_t>(seconds);
  tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
  evtimer_add(idle_timer_, &tv);
}

// Everything is written.  Closing the socket now would turn any frame the
// peer still sends (a WINDOW_UPDATE, its own GOAWAY) into a TCP reset that
// can destroy data it has not read yet.  So the sending side is shut, and
// input is read and dropped until the peer closes or linger_seconds pass.
void Connection::begin_linger() {
  if (linger_seconds_ <= 0 || bev_ == nullptr) {
    finish();
    return;
  }
  lingering_ = true;
  if (ssl_ != nullptr) {
    SSL_shutdown(ssl_);  // close_notify, straight to the socket
    ERR_clear_error();
  }
  evutil_socket_t fd = bufferevent_getfd(bev_);
  if (fd >= 0) shutdown(fd, SHUT_WR);
  bufferevent_enable(bev_, EV_READ);
  arm_timer(linger_seconds_);
}

void Connection::close_after_flush(const std::string &reason, CloseCause cause) {
  if (closed_ || flushing_) return;
  if (close_cause_ == CloseCause::kNone) {
    close_reason_ = reason;
    close_cause_ = cause;
  }
  flushing_ = true;
  bufferevent_disable(bev_, EV_READ);
  if (evbuffer_get_length(bufferevent_get_output(bev_)) == 0) {
    begin_linger();
    return;
  }
  bufferevent_setwatermark(bev_, EV_WRITE, 0, 0);
  bufferevent_enable(bev_, EV_WRITE);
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
  quilex_session_del(session_);
  session_ = nullptr;
  if (ssl_ != nullptr && !lingering_) {
    // Best effort close_notify after a clean flush; none after an error.
    SSL_set_quiet_shutdown(ssl_, flushing_ ? 0 : 1);
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  bufferevent_free(bev_);  // closes the socket (and frees the SSL)
  bev_ = nullptr;
  ssl_ = nullptr;
  on_closed();
}

void Connection::read_cb(bufferevent *, void *arg) {
  static_cast<Connection *>(arg)->handle_read();
}

void Connection::write_cb(bufferevent *, void *arg) {
  static_cast<Connection *>(arg)->handle_write();
}

void Connection::event_cb(bufferevent *bev, short what, void *arg) {
  auto *c = static_cast<Connection *>(arg);
  if (c->closed_) return;
  c->last_activity_ = now_seconds();
  if (c->lingering_) {
    if (what & (BEV_EVENT_EOF | BEV_EVENT_ERROR | BEV_EVENT_TIMEOUT)) c->finish();
    return;
  }
  if (what & BEV_EVENT_CONNECTED) {
    c->on_transport_ready();
    return;
  }
  if (what & BEV_EVENT_EOF) {
    // Whatever arrived before the end still counts.
    if (!c->flushing_ && evbuffer_get_length(bufferevent_get_input(bev)) > 0) {
      c->handle_read();
      if (c->closed_) return;
    }
    if (c->session_ == nullptr && !c->flushing_ &&
        evbuffer_get_length(bufferevent_get_output(bev)) > 0) {
      // Answers to requests that came before the end (the peer shut only
      // its sending side) still leave.
      c->close_after_flush("connection closed by peer", CloseCause::kPeerClosed);
      return;
    }
    if (c->flushing_) return;
    if (c->ssl_ != nullptr && !SSL_is_init_finished(c->ssl_)) {
      c->close_now("the peer closed the connection during the TLS handshake",
                   CloseCause::kTlsHandshake);
    } else {
      c->close_now("connection closed by peer", CloseCause::kPeerClosed);
    }
    return;
  }
  if (what & BEV_EVENT_ERROR) {
    if (c->ssl_ != nullptr) {
      // Only the first queued OpenSSL error names the cause; the rest is
      // the library's call stack.
      unsigned long first = bufferevent_get_openssl_error(bev);
      while (bufferevent_get_openssl_error(bev) != 0) {
      }
      if (first != 0 || !SSL_is_init_finished(c->ssl_)) {
        TlsFailure f = describe_tls_failure(c->ssl_, first);
        c->close_now(f.message, f.certificate ? CloseCause::kTlsCertificate
                                : f.handshake ? CloseCause::kTlsHandshake
                                              : CloseCause::kTls);
        return;
      }
    }
    int err = EVUTIL_SOCKET_ERROR();
    c->close_now(err != 0 ? evutil_socket_error_to_string(err) : "connection error",
                 CloseCause::kTransport);
    return;
  }
  if (what & BEV_EVENT_TIMEOUT) c->close_now("timed out", CloseCause::kTimeout);
}

void Connection::idle_cb(evutil_socket_t, short, void *arg) {
  auto *c = static_cast<Connection *>(arg);
  if (c->closed_) return;
  if (c->lingering_) {
    c->finish();
    return;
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
