// SPDX-License-Identifier: MIT
#include "progs_handshake.h"

#include "progs_util.h"

#include <openssl/err.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace progs {

TlsHandshake::TlsHandshake(event_base *base, evutil_socket_t fd, SSL *ssl, Owner *owner)
    : base_(base), fd_(fd), ssl_(ssl), owner_(owner) {}

TlsHandshake::~TlsHandshake() {
  if (read_ev_ != nullptr) event_free(read_ev_);
  if (write_ev_ != nullptr) event_free(write_ev_);
}

bool TlsHandshake::start(double deadline_seconds) {
  read_ev_ = event_new(base_, fd_, EV_READ, io_cb, this);
  write_ev_ = event_new(base_, fd_, EV_WRITE, io_cb, this);
  if (read_ev_ == nullptr || write_ev_ == nullptr) return false;
  if (deadline_seconds > 0) deadline_ = now_seconds() + deadline_seconds;
  // The SSL reads and writes the socket itself.
  if (SSL_get_rbio(ssl_) == nullptr && SSL_set_fd(ssl_, static_cast<int>(fd_)) != 1) return false;
  // One record's head and body in one read, and whatever the peer sent
  // right behind its last handshake message kept for the connection.
  SSL_set_read_ahead(ssl_, 1);
  // The first step (a client's ClientHello, a server's wait for one) runs
  // from the loop, so that the owner never hears back from inside start.
  event_active(write_ev_, EV_WRITE, 1);
  return true;
}

void TlsHandshake::io_cb(evutil_socket_t, short what, void *arg) {
  auto *h = static_cast<TlsHandshake *>(arg);
  if (h->finished_) return;
  if ((what & EV_TIMEOUT) != 0 && h->deadline_ > 0 && now_seconds() >= h->deadline_) {
    h->timed_out_ = true;
    h->failure_.handshake = true;
    h->failure_.message = "timed out in the TLS handshake";
    h->done(false);
    return;
  }
  h->step();
}

void TlsHandshake::step() {
  ERR_clear_error();
  errno = 0;
  int r = SSL_do_handshake(ssl_);
  if (r == 1) {
    done(true);
    return;
  }
  int err = SSL_get_error(ssl_, r);
  if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
    fail(err, r);
    return;
  }
  event *ev = err == SSL_ERROR_WANT_READ ? read_ev_ : write_ev_;
  if (deadline_ <= 0) {
    event_add(ev, nullptr);
    return;
  }
  struct timeval tv = to_timeval(deadline_ - now_seconds());
  event_add(ev, &tv);
}

void TlsHandshake::fail(int ssl_error, int ret) {
  int saved_errno = errno;
  // Only the first queued error names the cause; the rest is OpenSSL's
  // call stack.
  unsigned long first = ERR_get_error();
  ERR_clear_error();
  bool peer_closed = first == 0 && (ssl_error == SSL_ERROR_ZERO_RETURN ||
                                    (ssl_error == SSL_ERROR_SYSCALL &&
                                     (ret == 0 || saved_errno == 0)));
  if (peer_closed) {
    failure_.handshake = true;
    failure_.message = "the peer closed the connection during the TLS handshake";
  } else {
    failure_ = describe_tls_failure(ssl_, first);
    if (first == 0 && saved_errno != 0 && !failure_.certificate) {
      failure_.message = std::string("TLS handshake failed: ") + strerror(saved_errno);
    }
  }
  done(false);
}

void TlsHandshake::done(bool ok) {
  finished_ = true;
  event_del(read_ev_);
  event_del(write_ev_);
  owner_->on_handshake(ok);  // may destroy this
}

}  // namespace progs
