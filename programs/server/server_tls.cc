// SPDX-License-Identifier: MIT
#include "server_tls.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace qserver {

namespace {

// The ServerTls a context belongs to, for the ticket callback.
int g_owner_index = -1;

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters because tolower is undefined for negative values, which a plain char holding
  // a byte above 127 may have.
  for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The DNS names a certificate is for: its subjectAltName entries, or its
// common name when it has none.
std::vector<std::string> certificate_names(X509 *x) {
  std::vector<std::string> names;
  // Null when the extension is absent or cannot be decoded; names then stays empty and the common
  // name is tried.
  auto *sans = static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr,
                                                             nullptr));
  if (sans != nullptr) {
    for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
      const GENERAL_NAME *g = sk_GENERAL_NAME_value(sans, i);
      if (g->type != GEN_DNS) continue;
      const unsigned char *d = ASN1_STRING_get0_data(g->d.dNSName);
      int n = ASN1_STRING_length(g->d.dNSName);
      // An ASN.1 string carries its own length, so the name is taken by length and not up to a
      // NUL.
      names.push_back(lower(std::string_view(reinterpret_cast<const char *>(d),
                                             static_cast<size_t>(n))));
    }
    GENERAL_NAMES_free(sans);
  }
  // Also reached when the extension lists other kinds of names only, such as IP addresses.
  if (names.empty()) {
    char cn[256];
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn) > 0) {
      names.push_back(lower(cn));
    }
  }
  return names;
}

bool set_mac_key(EVP_MAC_CTX *mac, unsigned char *key) {
  char digest[] = "SHA256";
  // The 32 must match the size of TicketKey::hmac. The digest length of 0 tells OpenSSL to measure
  // the string itself.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, key, 32),
                         OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  return EVP_MAC_CTX_set_params(mac, params) == 1;
}

}  // namespace

ServerTls::Set::~Set() {
  // Drops only the set's own reference; an SSL made from a context holds another, so open
  // connections keep theirs.
  for (SSL_CTX *c : ctxs) SSL_CTX_free(c);
}

std::unique_ptr<ServerTls> ServerTls::create(std::vector<CertPair> pairs,
                                             const std::string &cert_out,
                                             progs::ProtoSet protos, double ticket_rotation,
                                             std::string *error) {
  // The index is process-wide and shared by every ServerTls, so it is reserved once.
  if (g_owner_index < 0) {
    g_owner_index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  }
  std::unique_ptr<ServerTls> t(new ServerTls());
  t->pairs_ = std::move(pairs);
  t->cert_out_ = cert_out;
  t->protos_ = std::move(protos);
  t->ticket_rotation_ = ticket_rotation;
  // The first key is in place before build registers ticket_cb, which seals with keys_[0] without
  // checking key_count_.
  if (!t->fresh_ticket_key(&t->keys_[0])) {
    *error = "no random bytes for a ticket key";
    return nullptr;
  }
  t->key_count_ = 1;
  std::unique_ptr<Set> set = t->build(error);
  if (set == nullptr) return nullptr;
  t->current_ = set.get();
  t->sets_.push_back(std::move(set));
  return t;
}

// The contexts point back here through their ex data, so this object must outlive any SSL that may
// still handshake.
ServerTls::~ServerTls() { OPENSSL_cleanse(keys_, sizeof keys_); }

std::unique_ptr<ServerTls::Set> ServerTls::build(std::string *error) {
  auto set = std::make_unique<Set>();
  // Without pairs the loop still runs once, with empty file names, which makes the self-signed
  // certificate.
  size_t n = std::max<size_t>(1, pairs_.size());
  for (size_t i = 0; i < n; ++i) {
    std::string cert = pairs_.empty() ? std::string() : pairs_[i].cert;
    std::string key = pairs_.empty() ? std::string() : pairs_[i].key;
    // make_server_ctx says on stderr what failed to load.
    SSL_CTX *ctx = progs::make_server_ctx(cert, key, i == 0 ? cert_out_ : std::string(), protos_,
                                          true);
    if (ctx == nullptr) {
      *error = pairs_.empty() ? "cannot make a certificate" : "cannot load " + cert;
      return nullptr;
    }
    // From here the set owns ctx, so a later pair that fails frees the earlier contexts through
    // ~Set.
    set->ctxs.push_back(ctx);
    SSL_CTX_set_ex_data(ctx, g_owner_index, this);
    // Resumption by tickets only, sealed with the keys below; a ticket
    // lives as long as its key can still open it.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    // A key seals for one period and then opens for two more. A ticket sealed just before a
    // rotation has only those two left, so with 3600 the timeout is 7200 seconds.
    SSL_CTX_set_timeout(ctx, static_cast<long>(2 * ticket_rotation_));
    SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, ticket_cb);
    if (X509 *x = SSL_CTX_get0_certificate(ctx)) {
      for (std::string &name : certificate_names(x)) set->names.push_back({std::move(name), ctx});
    }
  }
  // The client's name is looked at on the context it starts with.
  SSL_CTX_set_tlsext_servername_callback(set->ctxs[0], servername_cb);
  // The callback gets its own generation of names, so a handshake begun before a reload never
  // mixes old and new contexts.
  SSL_CTX_set_tlsext_servername_arg(set->ctxs[0], set.get());
  return set;
}

SSL *ServerTls::new_ssl() {
  std::lock_guard<std::mutex> lock(mu_);
  // The lock keeps current_ steady against a reload; SSL_new then takes its own reference to the
  // context.
  return SSL_new(current_->ctxs[0]);
}

bool ServerTls::reload(std::string *error) {
  if (pairs_.empty()) {
    *error = "no certificate files to read again (the generated certificate stays)";
    return false;
  }
  // Files are read without the lock, so new_ssl and ticket_cb are not held up meanwhile. On
  // failure current_ has not been touched.
  std::unique_ptr<Set> set = build(error);
  if (set == nullptr) return false;
  std::lock_guard<std::mutex> lock(mu_);
  current_ = set.get();
  sets_.push_back(std::move(set));
  return true;
}

int ServerTls::servername_cb(SSL *ssl, int *, void *arg) {
  const auto *set = static_cast<const Set *>(arg);
  const char *sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (sni == nullptr) return SSL_TLSEXT_ERR_OK;
  std::string name = lower(sni);
  size_t dot = name.find('.');
  std::string wildcard;
  // Only the first label is replaced: "a.b.example.com" looks for "*.b.example.com", so a
  // certificate for "*.example.com" does not match it.
  if (dot != std::string::npos) wildcard.append("*").append(name, dot);
  const Named *found = nullptr;
  for (const Named &n : set->names) {
    if (n.name == name) {
      found = &n;
      break;
    }
    // The first wildcard match is only remembered, since an exact name later in the list still
    // wins. Among equal names the earlier pair wins.
    if (found == nullptr && !wildcard.empty() && n.name == wildcard) found = &n;
  }
  // An unknown name gets the default certificate, as with no name at all.
  if (found != nullptr && found->ctx != SSL_get_SSL_CTX(ssl)) SSL_set_SSL_CTX(ssl, found->ctx);
  return SSL_TLSEXT_ERR_OK;
}

// On failure k may be partly filled, so it must not be used unless this returns true.
bool ServerTls::fresh_ticket_key(TicketKey *k) {
  return RAND_bytes(k->name, sizeof k->name) == 1 && RAND_bytes(k->aes, sizeof k->aes) == 1 &&
         RAND_bytes(k->hmac, sizeof k->hmac) == 1;
}

void ServerTls::rotate_ticket_keys() {
  TicketKey k;
  if (!fresh_ticket_key(&k)) return;  // the current key stays a while longer
  std::lock_guard<std::mutex> lock(mu_);
  // Shifted from the oldest end, or a key would be overwritten before it was copied: A, B, C with
  // a new D become D, A, B, and tickets under C no longer open.
  keys_[2] = keys_[1];
  keys_[1] = keys_[0];
  keys_[0] = k;
  // Counts the filled slots, which bound the search in ticket_cb: 1, 2, 3, then it stays at 3.
  key_count_ = std::min(3, key_count_ + 1);
  OPENSSL_cleanse(&k, sizeof k);
}

// Seals a new ticket (enc 1) with the current key, or finds the key a
// client's ticket names (enc 0): 1 opens it, 2 opens it and asks for a new
// ticket under the current key, 0 means a full handshake.
int ServerTls::ticket_cb(SSL *ssl, unsigned char *key_name, unsigned char *iv,
                         EVP_CIPHER_CTX *cipher, EVP_MAC_CTX *mac, int enc) {
  // servername_cb may have switched the context by now, but build gives each one the same owner,
  // so the keys are shared by all certificates.
  auto *self = static_cast<ServerTls *>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl),
                                                            g_owner_index));
  if (self == nullptr) return -1;
  // Held to the end because k below refers into keys_, which a rotation shifts.
  std::lock_guard<std::mutex> lock(self->mu_);
  if (enc == 1) {
    TicketKey &k = self->keys_[0];
    if (RAND_bytes(iv, EVP_CIPHER_iv_length(EVP_aes_256_cbc())) != 1) return -1;
    // The name travels in the ticket and is how the decrypting branch finds the key again.
    std::memcpy(key_name, k.name, sizeof k.name);
    if (EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, k.aes, iv) != 1) return -1;
    return set_mac_key(mac, k.hmac) ? 1 : -1;
  }
  for (int i = 0; i < self->key_count_; ++i) {
    TicketKey &k = self->keys_[i];
    if (std::memcmp(key_name, k.name, sizeof k.name) != 0) continue;
    if (EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, k.aes, iv) != 1) return -1;
    if (!set_mac_key(mac, k.hmac)) return -1;
    // A ticket under an older key still resumes, and the 2 moves the client to the current key
    // before its own is dropped.
    return i == 0 ? 1 : 2;
  }
  return 0;
}

}  // namespace qserver
