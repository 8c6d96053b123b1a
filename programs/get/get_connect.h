// SPDX-License-Identifier: MIT
// Reaching the server: the host resolved and its addresses tried in turn
// (a name such as localhost may give ::1 before 127.0.0.1 while the server
// listens on one of them only), then the SSL of a TLS connection.
#ifndef QUILEX_GET_CONNECT_H
#define QUILEX_GET_CONNECT_H

#include "get_url.h"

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

// The SSL of a TLS connection to host, verifying the server's name unless
// verify is off, set to shake hands as the client (the connection does).
// alpn: the ALPN list to offer instead of the context's (empty: the
// context's).  nullptr (after saying why on stderr) on failure.
SSL *make_client_tls(SSL_CTX *ctx, const std::string &host, bool verify,
                     const std::string &alpn = std::string());

}  // namespace get

#endif  // QUILEX_GET_CONNECT_H
