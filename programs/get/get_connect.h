// SPDX-License-Identifier: MIT
// The SSL of a TLS connection to the server (the socket is progs::Connect's).
#ifndef QUILEX_GET_CONNECT_H
#define QUILEX_GET_CONNECT_H

#include "get_url.h"

#include <openssl/ssl.h>

#include <string>

namespace get {

// The SSL of a TLS connection to host, verifying the server's name unless
// verify is off, set to shake hands as the client (the connection does).
// alpn: the ALPN list to offer instead of the context's (empty: the
// context's).  nullptr (after saying why on stderr) on failure.
SSL *make_client_tls(SSL_CTX *ctx, const std::string &host, bool verify,
                     const std::string &alpn = std::string());

}  // namespace get

#endif  // QUILEX_GET_CONNECT_H
