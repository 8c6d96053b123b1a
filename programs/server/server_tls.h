// SPDX-License-Identifier: MIT
// quilex-server's TLS contexts, as an operator runs them:
//
//   - several certificate and key pairs, one chosen per connection by the
//     name the client asks for (SNI), the first pair by default;
//   - SIGHUP reads the files again: new connections get the new
//     certificates, open ones keep theirs; a pair that fails to load keeps
//     the whole old set in force;
//   - session tickets sealed with keys of our own that rotate: a ticket
//     opens for two rotation periods, then a full handshake is needed.
//     The keys are random, live only in memory and are never logged.
#ifndef QUILEX_SERVER_SERVER_TLS_H
#define QUILEX_SERVER_SERVER_TLS_H

#include "progs_tls.h"

#include <openssl/ssl.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qserver {

struct CertPair {
  std::string cert, key;
};

class ServerTls {
 public:
  // pairs empty: one throwaway self-signed certificate (written to
  // cert_out when that is not empty).  ticket_rotation: seconds between
  // ticket keys.  nullptr with *error set when a pair does not load.
  static std::unique_ptr<ServerTls> create(std::vector<CertPair> pairs,
                                           const std::string &cert_out, progs::ProtoSet protos,
                                           double ticket_rotation, std::string *error);
  ~ServerTls();
  ServerTls(const ServerTls &) = delete;
  ServerTls &operator=(const ServerTls &) = delete;

  // A server SSL on the contexts in force now; nullptr when out of memory.
  // Any thread.
  SSL *new_ssl();
  // Reads every pair again; the new set takes over only if all of them
  // load.  false with *error set otherwise.  Any thread.
  bool reload(std::string *error);
  // A new ticket key for new tickets; the two before it still open theirs.
  // Called every rotation period.  Any thread.
  void rotate_ticket_keys();
  double ticket_rotation() const { return ticket_rotation_; }

 private:
  struct Named {
    std::string name;  // lower case; "*.example.com" matches one label
    SSL_CTX *ctx;
  };
  // One generation of contexts: the default one and one per other pair.
  struct Set {
    ~Set();
    std::vector<SSL_CTX *> ctxs;  // ctxs[0] is the default
    std::vector<Named> names;
  };
  struct TicketKey {
    unsigned char name[16];
    unsigned char aes[32];
    unsigned char hmac[32];
  };

  ServerTls() = default;
  std::unique_ptr<Set> build(std::string *error);
  static int servername_cb(SSL *ssl, int *alert, void *arg);
  static int ticket_cb(SSL *ssl, unsigned char *key_name, unsigned char *iv,
                       EVP_CIPHER_CTX *cipher, EVP_MAC_CTX *mac, int enc);
  bool fresh_ticket_key(TicketKey *k);

  std::vector<CertPair> pairs_;
  std::string cert_out_;
  progs::ProtoSet protos_;
  double ticket_rotation_ = 3600;

  std::mutex mu_;
  Set *current_ = nullptr;
  // Sets replaced by a reload: SSLs still in a handshake may point at them
  // (the SNI callback looks up its set), so they live until the end.
  std::vector<std::unique_ptr<Set>> sets_;
  TicketKey keys_[3] = {};  // keys_[0] seals; all three open
  int key_count_ = 0;
};

}  // namespace qserver

#endif  // QUILEX_SERVER_SERVER_TLS_H
