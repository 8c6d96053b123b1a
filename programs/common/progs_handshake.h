// SPDX-License-Identifier: MIT
// A TLS handshake on a non-blocking socket, driven by libevent's plain
// event API: SSL_do_handshake runs whenever the socket is ready for what
// it last asked for (to read or to write), in whichever direction the SSL
// was set to (SSL_set_connect_state for a client, SSL_set_accept_state for
// a server).  Neither the socket nor the SSL is the driver's: once the
// handshake is over both go on to a progs::Stream or progs::Connection,
// with whatever the handshake read past its end still in the SSL.
#ifndef QUILEX_PROGS_HANDSHAKE_H
#define QUILEX_PROGS_HANDSHAKE_H

#include "progs_tls.h"

#include <event2/event.h>
#include <openssl/ssl.h>

namespace progs {

class TlsHandshake {
 public:
  class Owner {
   public:
    virtual ~Owner() = default;
    // The handshake is complete (ok) or failed (failure() says how).  Runs
    // from the event loop; the owner may destroy the driver from here.
    virtual void on_handshake(bool ok) = 0;
  };

  TlsHandshake(event_base *base, evutil_socket_t fd, SSL *ssl, Owner *owner);
  ~TlsHandshake();
  TlsHandshake(const TlsHandshake &) = delete;
  TlsHandshake &operator=(const TlsHandshake &) = delete;

  // Starts the handshake (an SSL without a socket of its own is given fd);
  // the result comes later, from the event loop.  deadline_seconds: how
  // long it may take in all, bytes arriving or not (0: no limit).  false:
  // out of memory.
  bool start(double deadline_seconds);

  // After on_handshake(false): words for the failure ("TLS handshake
  // failed: wrong version number"), and whether the peer's certificate
  // did not verify.
  const TlsFailure &failure() const { return failure_; }
  // The failure was the deadline.
  bool timed_out() const { return timed_out_; }

 private:
  static void io_cb(evutil_socket_t, short what, void *arg);
  void step();
  void fail(int ssl_error, int ret);
  void done(bool ok);

  event_base *base_;
  evutil_socket_t fd_;
  SSL *ssl_;
  Owner *owner_;
  event *read_ev_ = nullptr;
  event *write_ev_ = nullptr;
  double deadline_ = 0;  // progs::now_seconds() at which it fails; 0: none
  bool finished_ = false;
  bool timed_out_ = false;
  TlsFailure failure_;
};

}  // namespace progs

#endif  // QUILEX_PROGS_HANDSHAKE_H
