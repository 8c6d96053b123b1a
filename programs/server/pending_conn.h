// SPDX-License-Identifier: MIT
// A connection whose protocol is not known yet.
//
// Over TLS it waits for the handshake (progs::TlsHandshake): a SPDY version chosen by ALPN or NPN
// makes it a SPDY connection; http/1.1, or a client that offered neither
// extension, makes it an HTTP/1.1 connection.  Over plain TCP the first
// byte decides: a SPDY frame starts with a control frame (high bit set),
// an HTTP/1.x request with a letter of its method.  The SPDY version is
// then --proto's, or the one the client's first frames show
// (spdy_detect.h); a client whose frames say nothing yet is given 100 ms
// more, then served SPDY/3.
//
// The wait has a deadline that arriving bytes do not extend, so a client
// trickling a handshake cannot hold a descriptor for longer.
#ifndef QUILEX_SERVER_PENDING_CONN_H
#define QUILEX_SERVER_PENDING_CONN_H

#include "progs_handshake.h"
#include "worker.h"

#include <memory>

#include <string>

namespace qserver {

class PendingConn final : public FrontEnd, private progs::TlsHandshake::Owner {
 public:
  // Takes the accepted socket.  Check ok() after construction.
  PendingConn(Worker *worker, evutil_socket_t fd, std::string peer);
  ~PendingConn() override;
  bool ok() const { return (handshake_ != nullptr || ev_ != nullptr) && timer_ != nullptr; }

  // Goes on for at most kDrainWait: the protocol's own connection, made
  // during the stop, answers one request as the last.
  void shut_down() override;
  void close_now(const std::string &reason) override;

 private:
  static void read_cb(evutil_socket_t fd, short, void *arg);
  static void deadline_cb(evutil_socket_t, short, void *arg);
  void on_handshake(bool ok) override;
  void spdy_input(bool waited);
  // Frees what is still held (the socket included).
  void release();
  void hand_over_spdy(uint16_t version);
  void hand_over_http1();
  void drop_read_event();

  Worker *worker_;
  std::string peer_;
  evutil_socket_t fd_;
  std::unique_ptr<progs::TlsHandshake> handshake_;  // TLS
  event *ev_ = nullptr;         // plain TCP: the first bytes
  std::string early_;           // plain TCP: bytes read so far
  SSL *ssl_ = nullptr;
  event *timer_ = nullptr;
  bool done_ = false;
  bool guessing_ = false;  // waiting for the frames that name the version
};

}  // namespace qserver

#endif  // QUILEX_SERVER_PENDING_CONN_H
