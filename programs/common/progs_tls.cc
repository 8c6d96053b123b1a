// SPDX-License-Identifier: MIT
#include "progs_tls.h"

#include <quilex/quilex.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

namespace progs {
namespace {

// The set a context negotiates lives as long as the context: it is stored as
// ex_data and freed with it.
int g_protos_index = -1;

// OpenSSL runs this when a context is freed. A context that never had a set stored passes a null
// ptr, which delete ignores.
void free_protos(void *, void *ptr, CRYPTO_EX_DATA *, int, long, void *) {
  delete static_cast<ProtoSet *>(ptr);
}

// The ex_data index is reserved once, on first use, and then shared by server and client contexts.
// The heap copy of the set belongs to the context from here on.
void attach_protos(SSL_CTX *ctx, ProtoSet protos) {
  if (g_protos_index < 0) {
    g_protos_index =
        SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_protos);
  }
  SSL_CTX_set_ex_data(ctx, g_protos_index, new ProtoSet(std::move(protos)));
}

// The reference points into the context's own data, so it is good only while that context lives. A
// context without a set yields the empty one, with which choose() finds nothing to allow.
const ProtoSet &protos_of(SSL *ssl) {
  static const ProtoSet none;
  auto *p = static_cast<ProtoSet *>(
      SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), g_protos_index));
  return p != nullptr ? *p : none;
}

// Chooses, by the library's preference, among the identifiers of a peer's
// list (NPN list from a server, ALPN list from a client) the best one this
// program allows.  The peer's list is first reduced to the allowed SPDY
// versions, then the library's selection picks from it.  The identifier
// handed back is the library's static copy, so it outlives the handshake
// callback as OpenSSL requires.  Returns false when nothing fits.
bool choose(const ProtoSet &allowed, const unsigned char *in,
            unsigned int inlen, const unsigned char **out,
            unsigned char *outlen) {
  // Kept in wire form, each entry with its length byte, because the library's selection reads the
  // same format as the peer's list.
  std::string filtered;
  for (unsigned int off = 0; off < inlen;) {
    unsigned int len = in[off];
    if (off + 1 + len > inlen) break;  // truncated entry: the list ends here
    uint16_t v = quilex_npn_get_version(in + off + 1, len);
    // Version 0 marks an identifier that gave no version, so it is dropped before the set is
    // searched.
    if (v != 0 && std::find(allowed.begin(), allowed.end(), v) != allowed.end()) {
      filtered.append(reinterpret_cast<const char *>(in + off), len + 1);
    }
    // Steps over the length byte and the identifier: an "http/1.1" entry at offset 0 has len 8, so
    // the next one starts at offset 9.
    off += len + 1;
  }
  unsigned char *sel = nullptr;
  unsigned char sellen = 0;
  auto *buf = reinterpret_cast<unsigned char *>(filtered.data());
  // Only the returned version is used. sel and sellen are ignored, since a pointer into filtered
  // would dangle once this function returns.
  int version = quilex_select_next_protocol(
      &sel, &sellen, buf, static_cast<unsigned int>(filtered.size()));
  if (version <= 0) return false;
  size_t n = 0;
  const quilex_npn_proto *table = quilex_npn_get_proto_list(&n);
  // Turns the version back into an identifier from the library's table, whose storage the caller
  // may keep pointing at. *out and *outlen are written only when a match is found.
  for (size_t i = 0; i < n; ++i) {
    if (table[i].version == version) {
      *out = table[i].proto;
      *outlen = table[i].len;
      return true;
    }
  }
  return false;
}

// Server: the list advertised through NPN.
int npn_advertise_cb(SSL *ssl, const unsigned char **out, unsigned int *outlen,
                     void *arg) {
  (void)ssl;
  // arg is the string that make_server_ctx stored in the context's ex_data. It is handed out
  // without a copy, so it must not change or be freed while the context is in use.
  auto *wire = static_cast<std::string *>(arg);
  *out = reinterpret_cast<const unsigned char *>(wire->data());
  *outlen = static_cast<unsigned int>(wire->size());
  return SSL_TLSEXT_ERR_OK;
}

// Server: picks from the client's ALPN list by the library's preference.
// arg is non-null when the server speaks HTTP/1.1 too.
int alpn_select_cb(SSL *ssl, const unsigned char **out, unsigned char *outlen,
                   const unsigned char *in, unsigned int inlen, void *arg) {
  // SPDY is tried before the HTTP/1.1 scan below, so a client listing "http/1.1" first and an
  // allowed SPDY version second still gets SPDY.
  if (choose(protos_of(ssl), in, inlen, out, outlen)) return SSL_TLSEXT_ERR_OK;
  // Without HTTP/1.1 a mismatch is not fatal: NOACK lets the handshake go on as if no ALPN
  // protocol had been agreed.
  if (arg == nullptr) return SSL_TLSEXT_ERR_NOACK;
  // Static because OpenSSL reads *out after the callback has returned. The length given with it is
  // 8, which leaves out the terminating NUL.
  static const unsigned char kHttp11[] = "http/1.1";
  std::string offered;
  for (unsigned int off = 0; off < inlen;) {
    unsigned int len = in[off];
    if (off + 1 + len > inlen) break;
    if (len == 8 && memcmp(in + off + 1, kHttp11, 8) == 0) {
      *out = kHttp11;
      *outlen = 8;
      return SSL_TLSEXT_ERR_OK;
    }
    if (!offered.empty()) offered += ", ";
    for (unsigned int i = 0; i < len; ++i) {
      // These bytes come from the client and end up on stderr, so anything outside printable ASCII
      // becomes '?': the bytes 0x0a 'h' '2' are shown as "?h2".
      unsigned char c = in[off + 1 + i];
      offered.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
    }
    off += len + 1;
  }
  // Refusing in the handshake (no_application_protocol) tells the client
  // exactly what went wrong; completing it and closing would not.
  std::string peer = "?";
  sockaddr_storage ss;
  socklen_t sl = sizeof ss;
  int fd = SSL_get_fd(ssl);
  // The peer stays "?" when the SSL has no socket descriptor (fd is -1) or the address cannot be
  // read; the refusal itself does not depend on it.
  if (fd >= 0 && getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &sl) == 0) {
    char host[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (ss.ss_family == AF_INET6) {
      auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
      inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
      port = ntohs(a->sin6_port);
    } else {
      auto *a = reinterpret_cast<sockaddr_in *>(&ss);
      inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
      port = ntohs(a->sin_port);
    }
    peer = std::string(host) + ":" + std::to_string(port);
  }
  char line[512];
  // snprintf bounds the line, so a long list of offered protocols is cut to fit the buffer.
  snprintf(line, sizeof line,
           "quilex-server: %s: TLS client offered no protocol this server speaks "
           "(ALPN: %s); refused with no_application_protocol\n",
           peer.c_str(), offered.c_str());
  fputs(line, stderr);
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// Client: picks from the server's NPN list.
int npn_select_cb(SSL *ssl, unsigned char **out, unsigned char *outlen,
                  const unsigned char *in, unsigned int inlen, void *arg) {
  (void)arg;
  const unsigned char *sel = nullptr;
  // There is no fallback for NPN: if the server's list holds no version allowed by this context,
  // the handshake is aborted.
  if (!choose(protos_of(ssl), in, inlen, &sel, outlen)) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = const_cast<unsigned char *>(sel);  // OpenSSL copies it
  return SSL_TLSEXT_ERR_OK;
}

// These deleters let unique_ptr release the key and certificate on each early return of
// generate_self_signed().
struct PkeyFree {
  void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509 *p) const { X509_free(p); }
};

// Builds a P-256 key and a certificate signed with it, and installs both in ctx. On false the
// caller prints the reason and frees ctx, so nothing here releases it.
bool generate_self_signed(SSL_CTX *ctx, const std::string &cert_out) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, X509Free> cert(X509_new());
  if (!key || !cert) return false;
  // The field counts from zero: 2 means X.509 v3, the version that permits the extensions added
  // below.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return false;
  // With the top bit clear the serial is below 2^127, so it encodes as a positive INTEGER in at
  // most 16 bytes, without an extra leading zero.
  serial[0] &= 0x7f;
  BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
  if (bn == nullptr) return false;
  // Writes into the certificate's own serial field, so bn remains ours to free.
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Backdated by an hour so that a client whose clock runs a little behind still accepts it. The
  // end lies 30 * 24 * 3600 = 2592000 seconds from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  // This is the certificate's internal subject, not a copy: the entries added through it change
  // the certificate directly. Using the same name as issuer afterwards makes it self-issued.
  X509_NAME *name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>("quilex"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>("localhost"),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  // The alternative names are what a verifying client matches, and "IP:::1" is the prefix "IP:"
  // followed by the address ::1. CA:TRUE and keyCertSign fit a certificate that signs itself and
  // can be loaded as a trust anchor.
  const char *exts[][2] = {
      {"subjectAltName", "DNS:localhost,IP:127.0.0.1,IP:::1"},
      {"basicConstraints", "critical,CA:TRUE"},
      {"keyUsage", "critical,digitalSignature,keyCertSign"},
      {"extendedKeyUsage", "serverAuth"},
  };
  for (const auto &e : exts) {
    X509_EXTENSION *ext = X509V3_EXT_conf(nullptr, &v3, e[0], e[1]);
    if (ext == nullptr) return false;
    // X509_add_ext stores a copy, at the end because of -1, so the original is freed in each
    // round.
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes after every field and extension is set, because the signature covers them all.
  // X509_sign returns the signature's size, hence 0 for failure.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return false;
  // The context takes its own references to the certificate and key, so the unique_ptrs can drop
  // theirs on return.
  if (SSL_CTX_use_certificate(ctx, cert.get()) != 1) return false;
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) return false;
  // Only the certificate is written out; the private key stays in memory.
  if (!cert_out.empty()) {
    FILE *f = fopen(cert_out.c_str(), "w");
    if (f == nullptr) {
      perror(cert_out.c_str());
      return false;
    }
    int ok = PEM_write_X509(f, cert.get());
    // fclose comes first in the condition so that the file is closed even when the PEM write
    // failed. Its result matters too, as buffered data may fail to reach the disk only then.
    if (fclose(f) != 0 || ok != 1) return false;
  }
  return true;
}

// The advertised NPN list of each server context, freed with the context.
int g_wire_index = -1;

// Frees the string that both server callbacks received as arg, at the point where the context that
// could call them goes away.
void free_wire(void *, void *ptr, CRYPTO_EX_DATA *, int, long, void *) {
  delete static_cast<std::string *>(ptr);
}

}  // namespace

ProtoSet all_protos() {
  size_t n = 0;
  const quilex_npn_proto *table = quilex_npn_get_proto_list(&n);
  ProtoSet out;
  for (size_t i = 0; i < n; ++i) out.push_back(table[i].version);
  return out;
}

// The order comes from the library's table, not from protos, and each table entry is tested once.
// Duplicates in protos therefore have no effect, and versions the table lacks are left out.
std::string proto_wire_list(const ProtoSet &protos) {
  size_t n = 0;
  const quilex_npn_proto *table = quilex_npn_get_proto_list(&n);
  std::string wire;
  for (size_t i = 0; i < n; ++i) {  // keep the library's order of preference
    if (std::find(protos.begin(), protos.end(), table[i].version) ==
        protos.end()) {
      continue;
    }
    wire.push_back(static_cast<char>(table[i].len));
    wire.append(reinterpret_cast<const char *>(table[i].proto), table[i].len);
  }
  return wire;
}

// ERR_get_error takes the oldest entry of the calling thread's queue, so it must run before the
// queue is cleared. The numeric form is used when OpenSSL has no text for the code.
std::string openssl_errors() {
  unsigned long first = ERR_get_error();
  ERR_clear_error();
  if (first == 0) return "unknown TLS error";
  const char *reason = ERR_reason_error_string(first);
  if (reason != nullptr) return reason;
  char buf[256];
  ERR_error_string_n(first, buf, sizeof buf);
  return buf;
}

// Works from the error code the caller already took and leaves the OpenSSL queue alone.
TlsFailure describe_tls_failure(SSL *ssl, unsigned long first_error) {
  TlsFailure f;
  f.handshake = !SSL_is_init_finished(ssl);
  std::string reason;
  if (first_error != 0) {
    const char *r = ERR_reason_error_string(first_error);
    if (r != nullptr) {
      reason = r;
    } else {
      char buf[256];
      ERR_error_string_n(first_error, buf, sizeof buf);
      reason = buf;
    }
  }
  long verify = SSL_get_verify_result(ssl);
  // The verify result is recorded even when verification is off and the handshake ignores it.
  // Checking the mode and the unfinished handshake keeps an unrelated failure from being blamed on
  // the certificate.
  if (f.handshake && (SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER) != 0 &&
      verify != X509_V_OK) {
    f.certificate = true;
    f.message = std::string("the server certificate could not be verified: ") +
                X509_verify_cert_error_string(verify);
    return f;
  }
  if (reason.empty()) reason = "the connection failed";
  f.message = (f.handshake ? "TLS handshake failed: " : "TLS error: ") + reason;
  return f;
}

// The caller owns the returned context. Each failing path frees it here, and the strings and sets
// attached to it go with it.
SSL_CTX *make_server_ctx(const std::string &cert_file,
                         const std::string &key_file,
                         const std::string &cert_out, ProtoSet protos,
                         bool http1) {
  SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) {
    fprintf(stderr, "TLS: %s\n", openssl_errors().c_str());
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // True when exactly one of the two is given; both empty selects the generated certificate.
  if (cert_file.empty() != key_file.empty()) {
    fprintf(stderr, "--cert and --key go together\n");
    SSL_CTX_free(ctx);
    return nullptr;
  }
  if (cert_file.empty()) {
    if (!generate_self_signed(ctx, cert_out)) {
      fprintf(stderr, "cannot generate a certificate: %s\n",
              openssl_errors().c_str());
      SSL_CTX_free(ctx);
      return nullptr;
    }
  } else if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1 ||
             SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(),
                                         SSL_FILETYPE_PEM) != 1 ||
             SSL_CTX_check_private_key(ctx) != 1) {
    fprintf(stderr, "cannot load %s / %s: %s\n", cert_file.c_str(),
            key_file.c_str(), openssl_errors().c_str());
    SSL_CTX_free(ctx);
    return nullptr;
  }
  if (g_wire_index < 0) {
    g_wire_index =
        SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_wire);
  }
  // Built before protos is moved into the context at the end. The context's ex_data owns the
  // string, while the callbacks hold plain pointers to it.
  auto *wire = new std::string(proto_wire_list(protos));
  // \x08 is the length byte for the eight characters that follow. Coming last, HTTP/1.1 ranks
  // below the SPDY versions in the NPN list.
  if (http1) wire->append("\x08http/1.1");
  SSL_CTX_set_ex_data(ctx, g_wire_index, wire);
  SSL_CTX_set_next_protos_advertised_cb(ctx, npn_advertise_cb, wire);
  // For ALPN the pointer serves only as a flag: non-null allows the HTTP/1.1 fallback in
  // alpn_select_cb.
  SSL_CTX_set_alpn_select_cb(ctx, alpn_select_cb, http1 ? wire : nullptr);
  attach_protos(ctx, std::move(protos));
  return ctx;
}

SSL_CTX *make_client_ctx(bool verify, const std::string &ca_file,
                         Negotiation negotiation, ProtoSet protos) {
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    fprintf(stderr, "TLS: %s\n", openssl_errors().c_str());
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  if (negotiation == Negotiation::kNpnOnly) {
    // NPN exists only up to TLS 1.2; TLS 1.3 has ALPN alone.
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  }
  if (verify) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    int ok = ca_file.empty()
                 ? SSL_CTX_set_default_verify_paths(ctx)
                 : SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr);
    if (ok != 1) {
      fprintf(stderr, "cannot load CA certificates %s: %s\n", ca_file.c_str(),
              openssl_errors().c_str());
      SSL_CTX_free(ctx);
      return nullptr;
    }
  } else {
    // The handshake then completes whatever certificate the server presents.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  // npn_select_cb gets no argument; it reads the allowed set that attach_protos stores below, so
  // that call must precede any handshake.
  if (negotiation != Negotiation::kAlpnOnly) {
    SSL_CTX_set_next_proto_select_cb(ctx, npn_select_cb, nullptr);
  }
  if (negotiation != Negotiation::kNpnOnly) {
    // OpenSSL copies the list, so this local string may go out of scope afterwards.
    std::string wire = proto_wire_list(protos);
    // Note the inverted convention: 0 is success here.
    if (SSL_CTX_set_alpn_protos(
            ctx, reinterpret_cast<const unsigned char *>(wire.data()),
            static_cast<unsigned int>(wire.size())) != 0) {
      fprintf(stderr, "TLS: cannot set ALPN list\n");
      SSL_CTX_free(ctx);
      return nullptr;
    }
  }
  attach_protos(ctx, std::move(protos));
  return ctx;
}

// Call it before the handshake, since both SNI and the expected name are used during it. The addr
// buffer is scratch space, sized for IPv6; only whether the text parses counts.
bool prepare_client_ssl(SSL *ssl, const std::string &host, bool verify) {
  unsigned char addr[16];
  bool is_ip = inet_pton(AF_INET, host.c_str(), addr) == 1 ||
               inet_pton(AF_INET6, host.c_str(), addr) == 1;
  // SNI carries host names only, so it is skipped for an address literal.
  if (!is_ip && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return false;
  if (!verify) return true;
  // An address has to be matched against the certificate's IP entries, which SSL_set1_host alone
  // would not express as plainly as this call.
  if (is_ip) {
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  }
  return SSL_set1_host(ssl, host.c_str()) == 1;
}

// The CA file is read twice: once for the names sent to clients as acceptable issuers, once for
// the certificates that verification trusts. The names are freed here only if the second step
// fails.
bool verify_client_certificates(SSL_CTX *ctx, const std::string &ca_file) {
  STACK_OF(X509_NAME) *names = SSL_load_client_CA_file(ca_file.c_str());
  if (names == nullptr || SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr) != 1) {
    if (names != nullptr) sk_X509_NAME_pop_free(names, X509_NAME_free);
    fprintf(stderr, "cannot load client CA certificates from %s: %s\n", ca_file.c_str(),
            openssl_errors().c_str());
    return false;
  }
  SSL_CTX_set_client_CA_list(ctx, names);  // the context owns them now
  // SSL_VERIFY_FAIL_IF_NO_PEER_CERT is left out, which is what lets a client without a certificate
  // through.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // A resumed session keeps the client certificate of the handshake that
  // made it.  OpenSSL resumes a verifying server's sessions only within a
  // named context, so that a session made without verification is never
  // taken for one made with it.
  static const unsigned char kContext[] = "quilex client certificates";
  // The length drops the terminating NUL, giving 26 bytes; OpenSSL accepts at most 32.
  SSL_CTX_set_session_id_context(ctx, kContext, sizeof kContext - 1);
  return true;
}

bool negotiated_http1(SSL *ssl) {
  const unsigned char *p = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl, &p, &len);
  // NPN is consulted only when ALPN chose nothing. The pointer belongs to ssl and is not freed.
  if (p == nullptr || len == 0) SSL_get0_next_proto_negotiated(ssl, &p, &len);
  return p != nullptr && len == 8 && memcmp(p, "http/1.1", 8) == 0;
}

// A non-empty ALPN result settles it, whatever version the lookup gives. *how is set on every
// path, so it must not be null.
uint16_t negotiated_version(SSL *ssl, const char **how) {
  const unsigned char *p = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl, &p, &len);
  if (p != nullptr && len > 0) {
    *how = "ALPN";
    return quilex_npn_get_version(p, len);
  }
  SSL_get0_next_proto_negotiated(ssl, &p, &len);
  if (p != nullptr && len > 0) {
    *how = "NPN";
    return quilex_npn_get_version(p, len);
  }
  *how = "none";
  return 0;
}

}  // namespace progs
