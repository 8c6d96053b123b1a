// SPDX-License-Identifier: MIT
// Reaching the server: the host resolved and its addresses tried in turn
// (a name such as localhost may give ::1 before 127.0.0.1 while the server
// listens on one of them only), then a libevent bufferevent over the
// socket, plain or OpenSSL.
#ifndef QUILEX_GET_CONNECT_H
#define QUILEX_GET_CONNECT_H

#include "get_url.h"

#include <event2/bufferevent.h>
#include <event2/event.h>
#include <openssl/ssl.h>

#include <string>

namespace get {

struct Dialed {
  int fd = -1;        // connected, non-blocking, TCP_NODELAY; -1 on failure
  int code = 0;       // on failure: exit status (6, 7 or 28)
  std::string error;  // on failure: "cannot resolve ...", "cannot connect to ..."
};

// Connects to u's host and port, waiting at most timeout_ms per address
// (negative: no limit).
Dialed dial(const Url &u, int timeout_ms);

// A bufferevent over fd, which it owns from now on (closed with it, or
// here on failure).  With TLS (ctx not null) *ssl is the connection's SSL,
// verifying the server's name unless verify is off, and the handshake
// starts.  nullptr (after saying why on stderr) on failure.
// alpn: the ALPN list to offer instead of the context's (empty: the
// context's).
bufferevent *make_transport(event_base *base, int fd, SSL_CTX *ctx, const std::string &host,
                            bool verify, SSL **ssl, const std::string &alpn = std::string());

}  // namespace get

#endif  // QUILEX_GET_CONNECT_H
