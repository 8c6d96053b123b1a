// SPDX-License-Identifier: MIT
// With --proxy-protocol: an accepted connection whose PROXY protocol header
// (put there by the TCP load balancer in front) has not been read yet.
//
// It reads exactly the header's bytes from the socket, never what follows
// them, so the connection it then becomes (TLS, or first-byte protocol
// detection) starts at the client's first byte; the client's address from
// the header replaces the balancer's in the access log and wherever the
// peer is named.  Anything but a valid header closes the connection.  The
// wait has the same deadline as a TLS handshake.
#ifndef QUILEX_SERVER_PROXY_PROTOCOL_CONN_H
#define QUILEX_SERVER_PROXY_PROTOCOL_CONN_H

#include "worker.h"

#include <event2/event.h>

#include <string>
#include <vector>

namespace qserver {

class ProxyProtocolConn final : public FrontEnd {
 public:
  // Takes the accepted socket.  Check ok() after construction.
  ProxyProtocolConn(Worker *worker, evutil_socket_t fd, std::string peer);
  ~ProxyProtocolConn() override;
  bool ok() const { return read_ev_ != nullptr && again_ != nullptr && timer_ != nullptr; }

  // Goes on for at most kDrainWait, as a connection waiting for its
  // protocol does.
  void shut_down() override;
  void close_now(const std::string &reason) override;

 private:
  static void read_cb(evutil_socket_t, short, void *arg);
  static void deadline_cb(evutil_socket_t, short, void *arg);
  void on_readable();
  void hand_over(std::string peer);

  Worker *worker_;
  evutil_socket_t fd_;
  std::string peer_;  // the balancer's end, until the header names the client
  event *read_ev_ = nullptr;
  event *again_ = nullptr;
  event *timer_ = nullptr;  // the deadline
  std::vector<uint8_t> buf_;
  bool done_ = false;
};

}  // namespace qserver

#endif  // QUILEX_SERVER_PROXY_PROTOCOL_CONN_H
