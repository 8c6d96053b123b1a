// SPDX-License-Identifier: MIT
// TLS for the programs: OpenSSL contexts that negotiate SPDY through NPN
// and ALPN with the library's protocol list and selection, and a throwaway
// self-signed certificate made in memory.
#ifndef QUILEX_PROGS_TLS_H
#define QUILEX_PROGS_TLS_H

#include <openssl/ssl.h>

#include <cstdint>
#include <string>
#include <vector>

namespace progs {

// Protocol versions (QUILEX_PROTO_*) a program is willing to speak, in the
// library's order of preference.
using ProtoSet = std::vector<uint16_t>;
ProtoSet all_protos();

// The NPN/ALPN wire list (length-prefixed identifiers) for a set.
std::string proto_wire_list(const ProtoSet &protos);

// Which TLS extensions a client offers.
enum class Negotiation { kBoth, kNpnOnly, kAlpnOnly };

// A server context.  With empty cert/key files a fresh self-signed
// certificate for "localhost" and 127.0.0.1 is generated; if cert_out is not
// empty the certificate in use is written there as PEM (so that a client can
// trust it with --cacert).  Returns nullptr after printing the reason.
//
// http1: the server also speaks HTTP/1.1 on the connection: "http/1.1" is
// offered after the SPDY versions (NPN) and chosen when a client's ALPN list
// has no SPDY version the server allows.  A client whose ALPN list holds
// nothing the server speaks gets the no_application_protocol alert, and a
// line naming what it offered goes to stderr.
SSL_CTX *make_server_ctx(const std::string &cert_file,
                         const std::string &key_file,
                         const std::string &cert_out, ProtoSet protos,
                         bool http1 = false);

// Server: asks every client for a certificate and verifies one it sends
// against the CA certificates of ca_file (PEM), whose names also go to the
// client as the issuers it may choose from.  A client that sends none still
// completes the handshake (it may prove itself otherwise, with a bearer
// token say); one whose certificate does not verify fails it, as does one
// whose certificate is not meant for TLS clients.  Returns false after
// printing the reason.
bool verify_client_certificates(SSL_CTX *ctx, const std::string &ca_file);

// Whether the handshake chose HTTP/1.1 through ALPN or NPN.
bool negotiated_http1(SSL *ssl);

// A client context.  verify: check the peer certificate against ca_file (or
// the system store when ca_file is empty).  Returns nullptr after printing
// the reason.
SSL_CTX *make_client_ctx(bool verify, const std::string &ca_file,
                         Negotiation negotiation, ProtoSet protos);

// Prepares a client SSL for the host: SNI, and the name or address the
// certificate must match when verifying.
bool prepare_client_ssl(SSL *ssl, const std::string &host, bool verify);

// After the handshake: the negotiated SPDY version (0 when none) and through
// which extension ("ALPN" or "NPN").
uint16_t negotiated_version(SSL *ssl, const char **how);

// The queued OpenSSL errors as one line (and clears them): the reason of the
// first error, which names the cause (the rest is OpenSSL's call stack).
std::string openssl_errors();

// What went wrong on a TLS connection, in words: first_error is the first
// OpenSSL error queued for it (0: none).
struct TlsFailure {
  std::string message;  // "TLS handshake failed: wrong version number"
  bool handshake = false;
  bool certificate = false;  // the peer's certificate did not verify
};
TlsFailure describe_tls_failure(SSL *ssl, unsigned long first_error);

}  // namespace progs

#endif  // QUILEX_PROGS_TLS_H
