// SPDX-License-Identifier: MIT
#include "get_connect.h"

#include "progs_tls.h"

#include <cstdio>

namespace get {

// Turns the shared context into one connection's SSL in the client role, without starting the
// handshake; if any setup step fails, it prints OpenSSL's errors and returns nothing.
SSL *make_client_tls(SSL_CTX *ctx, const std::string &host, bool verify,
                     const std::string &alpn) {
  SSL *ssl = SSL_new(ctx);
  // Note the inverted convention: 0 is success here.
  if (ssl == nullptr || !progs::prepare_client_ssl(ssl, host, verify) ||
      (!alpn.empty() &&
       SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char *>(alpn.data()),
                           static_cast<unsigned int>(alpn.size())) != 0)) {
    fprintf(stderr, "quilex-get: TLS: %s\n", progs::openssl_errors().c_str());
    // SSL_new itself may have failed, leaving nothing to free.
    if (ssl != nullptr) SSL_free(ssl);
    return nullptr;
  }
  SSL_set_connect_state(ssl);
  return ssl;
}

}  // namespace get
