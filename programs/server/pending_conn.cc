// SPDX-License-Identifier: MIT
#include "pending_conn.h"

#include "progs_tls.h"
#include "progs_util.h"
#include "http1_conn.h"
#include "spdy_conn.h"
#include "spdy_detect.h"

#include <event2/buffer.h>
#include <openssl/err.h>

#include <sys/socket.h>

#include <cerrno>
#include <algorithm>

namespace qserver {

PendingConn::PendingConn(Worker *worker, evutil_socket_t fd, std::string peer)
    : worker_(worker), peer_(std::move(peer)), fd_(fd) {
  Shared &sh = worker->shared();
  if (sh.tls != nullptr) {
    ssl_ = sh.tls->new_ssl();
    if (ssl_ == nullptr) return;
    // The socket and the SSL stay ours: once the handshake is done they go
    // to the protocol's connection, with whatever the client sent right
    // behind the handshake still in the SSL.
    SSL_set_accept_state(ssl_);
    handshake_ = std::make_unique<progs::TlsHandshake>(
        worker->base(), fd, ssl_, static_cast<progs::TlsHandshake::Owner *>(this));
    // The deadline is this object's own (below).
    if (!handshake_->start(0)) {
      handshake_.reset();
      return;
    }
  } else {
    // Plain TCP: the first bytes tell the protocol.  The read interest
    // stays registered until the protocol's connection has registered its
    // own (hand_over): the socket is added to epoll once, not added,
    // removed and added again.
    ev_ = event_new(worker->base(), fd, EV_READ | EV_PERSIST, read_cb, this);
    if (ev_ == nullptr) return;
    event_add(ev_, nullptr);
    set_progress(progs::Progress::kNoRequest);
  }
  timer_ = evtimer_new(worker->base(), deadline_cb, this);
  if (timer_ == nullptr) return;
  int seconds = worker->opts().timeout;
  if (seconds > 0) {
    struct timeval tv = {seconds, 0};
    evtimer_add(timer_, &tv);
  }
}

PendingConn::~PendingConn() {
  if (timer_ != nullptr) event_free(timer_);
  release();
}

void PendingConn::release() {
  handshake_.reset();
  if (ev_ != nullptr) event_free(ev_);
  ev_ = nullptr;
  if (ssl_ != nullptr) {
    SSL_set_quiet_shutdown(ssl_, 1);
    SSL_shutdown(ssl_);
    ERR_clear_error();
    SSL_free(ssl_);
  }
  ssl_ = nullptr;
  if (fd_ >= 0) evutil_closesocket(fd_);
  fd_ = -1;
}

void PendingConn::shut_down() {
  if (done_ || timer_ == nullptr) return;
  struct timeval tv = kDrainWait;
  evtimer_add(timer_, &tv);
}

void PendingConn::close_now(const std::string &reason) {
  if (done_) return;
  done_ = true;
  if (worker_->opts().verbose) {
    diag("%s: connection closed: %s", peer_.c_str(), reason.c_str());
  }
  release();
  if (timer_ != nullptr) evtimer_del(timer_);
  worker_->connection_closed(this);
}

void PendingConn::read_cb(evutil_socket_t fd, short, void *arg) {
  auto *p = static_cast<PendingConn *>(arg);
  if (p->done_) return;
  // What is read here goes to the connection that follows, as the start
  // of its input.
  uint8_t buf[16384];
  size_t room = kSpdyGuessBytes + 8 > p->early_.size() ? kSpdyGuessBytes + 8 - p->early_.size() : 0;
  ssize_t n = room == 0 ? 0 : recv(fd, buf, std::min(room, sizeof buf), 0);
  if (room > 0 && n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (room > 0 && n <= 0) {
    p->close_now(n == 0 ? "closed before a request" : "connection error");
    return;
  }
  if (n > 0) p->early_.append(reinterpret_cast<const char *>(buf), static_cast<size_t>(n));
  // Every SPDY session a client opens starts with a control frame, whose
  // first bit is set; no HTTP/1.x request line starts with such a byte.
  if (static_cast<uint8_t>(p->early_[0]) & 0x80) {
    p->spdy_input(false);
  } else {
    p->hand_over_http1();
  }
}

void PendingConn::on_handshake(bool ok) {
  if (done_) return;
  if (!ok) {
    worker_->stats().error(ErrorKind::kTls);
    close_now(handshake_->failure().message);
    return;
  }
  handshake_.reset();
  progs::bump(worker_->stats().tls_handshakes);
  if (SSL_session_reused(ssl_)) progs::bump(worker_->stats().tls_resumed);
  const char *how = nullptr;
  uint16_t version = progs::negotiated_version(ssl_, &how);
  if (version != 0) {
    if (worker_->opts().verbose) {
      diag("%s: TLS %s, %s negotiated via %s", peer_.c_str(), SSL_get_version(ssl_),
           progs::proto_name(version), how);
    }
    hand_over_spdy(version);
    return;
  }
  hand_over_http1();
}

void PendingConn::deadline_cb(evutil_socket_t, short, void *arg) {
  auto *p = static_cast<PendingConn *>(arg);
  if (p->guessing_) {
    p->spdy_input(true);
    return;
  }
  p->worker_->stats().error(ErrorKind::kTimeout);
  p->close_now(p->ssl_ != nullptr ? "timed out in the TLS handshake"
                                  : "timed out before the first byte");
}

// Plain TCP, a SPDY client: the version --proto names, or the one its
// first frames show.  waited: the grace for frames that say more is over.
void PendingConn::spdy_input(bool waited) {
  const Options &o = worker_->opts();
  if (o.proto_given) {
    hand_over_spdy(o.protos.front());
    return;
  }
  size_t n = std::min(early_.size(), kSpdyGuessBytes + 8);
  SpdyGuess g = guess_spdy_version(reinterpret_cast<const uint8_t *>(early_.data()), n);
  if (g == SpdyGuess::kUndecided && !waited) {
    if (!guessing_ && timer_ != nullptr) {
      guessing_ = true;
      struct timeval tv = {0, 100 * 1000};
      evtimer_add(timer_, &tv);
    }
    // The frames that say more come to read_cb; once as many bytes as
    // the guess looks at are in, only the grace's end decides.
    if (ev_ != nullptr && early_.size() >= kSpdyGuessBytes + 8) event_del(ev_);
    return;
  }
  uint16_t version = g == SpdyGuess::kSpdy2                                   ? QUILEX_PROTO_SPDY2
                     : g == SpdyGuess::kSpdy3 || g == SpdyGuess::kUndecided ? QUILEX_PROTO_SPDY3
                                                                             : QUILEX_PROTO_SPDY3_1;
  if (o.verbose) {
    const char *why = g == SpdyGuess::kSpdy31     ? "a connection WINDOW_UPDATE came first"
                      : g == SpdyGuess::kSpdy3     ? "no connection WINDOW_UPDATE before a request"
                      : g == SpdyGuess::kSpdy2     ? "framing version 2"
                      : g == SpdyGuess::kUndecided ? "no request came in 100 ms"
                                                   : "a framing version not spoken here";
    diag("%s: plain TCP, %s (%s)", peer_.c_str(), progs::proto_name(version), why);
  }
  hand_over_spdy(version);
}

// Called once the protocol's connection has begun, in the same turn of
// the loop: its read event on the socket is registered by then, so
// libevent keeps the socket in epoll when this one goes (the new
// connection may have closed the socket already, which only makes the
// removal fail quietly; nothing else can have taken its number between).
void PendingConn::drop_read_event() {
  if (ev_ != nullptr) event_free(ev_);
  ev_ = nullptr;
}

void PendingConn::hand_over_spdy(uint16_t version) {
  set_progress(progs::Progress::kNoRequest);  // the handshake is done
  if (timer_ != nullptr) evtimer_del(timer_);
  std::string early = std::move(early_);
  SSL *ssl = ssl_;
  evutil_socket_t fd = fd_;
  ssl_ = nullptr;
  fd_ = -1;
  done_ = true;
  auto *c = new SpdyConn(worker_, fd, ssl, early, peer_, version);
  worker_->replace(this, c);
  c->begin();
  drop_read_event();
}

void PendingConn::hand_over_http1() {
  set_progress(progs::Progress::kNoRequest);  // the handshake is done
  if (timer_ != nullptr) evtimer_del(timer_);
  std::string early = std::move(early_);
  SSL *ssl = ssl_;
  evutil_socket_t fd = fd_;
  ssl_ = nullptr;
  fd_ = -1;
  done_ = true;
  auto *c = new Http1Conn(worker_, fd, ssl, peer_, early);
  worker_->replace(this, c);
  c->begin();
  drop_read_event();
}

}  // namespace qserver
