// SPDX-License-Identifier: MIT
#include "proxy_protocol_conn.h"

#include "pending_conn.h"
#include "progs_proxy_protocol.h"
#include "progs_util.h"

#include <sys/socket.h>

#include <cerrno>

namespace qserver {

namespace {

// A first look covers any v1 line and a v2 header with IPv6 addresses and
// a few TLVs; a longer v2 header is looked at again at its own length.
constexpr size_t kFirstLook = 256;
// How long to wait before looking again at a header that has arrived only
// in part.
constexpr timeval kLookAgain = {0, 20000};

}  // namespace

ProxyProtocolConn::ProxyProtocolConn(Worker *worker, evutil_socket_t fd, std::string peer)
    : worker_(worker), fd_(fd), peer_(std::move(peer)) {
  // After a partial header the socket stays readable, so the read event
  // is taken off and the next look is timed (again_) instead of waited
  // for.  Otherwise it stays registered until the connection that follows
  // has registered its own (hand_over): the socket is added to epoll once.
  read_ev_ = event_new(worker->base(), fd, EV_READ | EV_PERSIST, read_cb, this);
  again_ = evtimer_new(worker->base(), read_cb, this);
  timer_ = evtimer_new(worker->base(), deadline_cb, this);
  if (!ok()) return;
  event_add(read_ev_, nullptr);
  int seconds = worker->opts().timeout;
  if (seconds > 0) {
    struct timeval tv = {seconds, 0};
    event_add(timer_, &tv);
  }
}

ProxyProtocolConn::~ProxyProtocolConn() {
  if (read_ev_ != nullptr) event_free(read_ev_);
  if (again_ != nullptr) event_free(again_);
  if (timer_ != nullptr) event_free(timer_);
  if (fd_ >= 0) evutil_closesocket(fd_);
}

void ProxyProtocolConn::shut_down() {
  if (done_ || timer_ == nullptr) return;
  struct timeval tv = kDrainWait;
  event_add(timer_, &tv);
}

void ProxyProtocolConn::close_now(const std::string &reason) {
  if (done_) return;
  done_ = true;
  if (worker_->opts().verbose) diag("%s: connection closed: %s", peer_.c_str(), reason.c_str());
  if (read_ev_ != nullptr) event_del(read_ev_);
  if (again_ != nullptr) event_del(again_);
  if (timer_ != nullptr) event_del(timer_);
  if (fd_ >= 0) {
    evutil_closesocket(fd_);
    fd_ = -1;
  }
  worker_->connection_closed(this);
}

void ProxyProtocolConn::read_cb(evutil_socket_t, short, void *arg) {
  auto *c = static_cast<ProxyProtocolConn *>(arg);
  if (!c->done_) c->on_readable();
}

void ProxyProtocolConn::deadline_cb(evutil_socket_t, short, void *arg) {
  auto *c = static_cast<ProxyProtocolConn *>(arg);
  c->worker_->stats().error(ErrorKind::kTimeout);
  c->close_now("timed out before the PROXY protocol header");
}

void ProxyProtocolConn::on_readable() {
  // Peek, so that bytes past the header stay in the socket for the
  // connection that follows.
  if (buf_.size() < kFirstLook) buf_.resize(kFirstLook);
  ssize_t n = recv(fd_, buf_.data(), buf_.size(), MSG_PEEK);
  if (n == 0) {
    close_now("closed before the PROXY protocol header");
    return;
  }
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      event_add(read_ev_, nullptr);
      return;
    }
    close_now("connection error");
    return;
  }
  progs::ProxyHeader h;
  auto seen = std::span<const uint8_t>(buf_.data(), static_cast<size_t>(n));
  switch (progs::parse_proxy_header(seen, &h)) {
    case progs::ProxyParse::kInvalid:
      worker_->stats().error(ErrorKind::kProtocol);
      close_now("no valid PROXY protocol header");
      return;
    case progs::ProxyParse::kIncomplete: {
      // A v2 header longer than the first look says how long it is.
      size_t want = buf_.size();
      if (seen.size() >= progs::kProxyV2FixedPart && seen.size() == buf_.size()) {
        want = progs::kProxyV2FixedPart + (size_t{buf_[14]} << 8 | buf_[15]);
      }
      if (want > buf_.size()) {
        buf_.resize(want);
        on_readable();
        return;
      }
      // Part of the header: look again in a moment, the deadline as it was.
      event_del(read_ev_);
      struct timeval again = kLookAgain;
      event_add(again_, &again);
      return;
    }
    case progs::ProxyParse::kComplete:
      break;
  }
  // Take the header's bytes off the socket; they are there, just peeked.
  size_t got = 0;
  while (got < h.length) {
    ssize_t r = recv(fd_, buf_.data() + got, h.length - got, 0);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      close_now("connection error");
      return;
    }
    got += static_cast<size_t>(r);
  }
  std::string peer = peer_;
  if (h.relayed) {
    peer = progs::numeric_endpoint(reinterpret_cast<const sockaddr *>(&h.source),
                                   h.source_length);
  }
  hand_over(std::move(peer));
}

void ProxyProtocolConn::hand_over(std::string peer) {
  done_ = true;
  event_del(again_);
  event_del(timer_);
  evutil_socket_t fd = fd_;
  fd_ = -1;
  if (worker_->opts().verbose) {
    diag("%s: PROXY protocol header from %s", peer.c_str(), peer_.c_str());
  }
  auto *c = new PendingConn(worker_, fd, std::move(peer));
  worker_->replace(this, c);
  if (!c->ok()) c->close_now("out of memory");
  // Plain TCP: the new connection's read event is registered by now, so
  // the socket stays in epoll (a TLS handshake registers its own from the
  // loop); a socket it closed already only makes the removal fail quietly.
  // Not left for the destructor: by then another socket may have the number.
  event_del(read_ev_);
}

}  // namespace qserver
