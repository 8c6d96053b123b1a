// SPDX-License-Identifier: MIT
// Who may use the streaming server, and which ports port-forward reaches.
//
// Callers are checked the way a kubelet checks its own: a TLS client
// certificate that verified against the configured CA names the user by its
// subject's common name; otherwise an "Authorization: Bearer TOKEN" header
// names one of the tokens of a token file.  Every request is checked, the
// read-only documents included, and one that names nobody is answered 401.
// With neither configured nothing is checked and every request is served,
// which is only safe where nobody else reaches the port (loopback).
//
// Tokens are kept as SHA-256 digests and a presented token is compared, by
// its digest, with every known one in constant time: how long the check
// takes tells nothing about how much of a guess was right.
#ifndef QUILEX_KUBE_AUTH_H
#define QUILEX_KUBE_AUTH_H

#include <openssl/sha.h>
#include <openssl/ssl.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kube {

// The outcome of checking one request.
struct Caller {
  bool ok = false;
  std::string user;    // who, when ok and checked
  std::string via;     // how: `client certificate "CN=alice,O=devs"` or "bearer token"
  std::string reason;  // why not, when refused: "no credentials", "unknown bearer token"

  // For the request's log line: ` (user "alice", client certificate
  // "CN=alice,O=devs")`, ` (refused: no credentials)`, or nothing when
  // callers are not checked.
  std::string describe() const;
};

class Access {
 public:
  // Reads a token file: one token and its user a line, "TOKEN,USER" (the
  // layout of the API server's static token file, whose further fields,
  // uid and groups, are ignored here).  Empty lines and lines starting
  // with '#' are skipped.  Prints the reason and returns false, keeping the
  // tokens loaded before, for a file that cannot be read, a malformed line,
  // a repeated token, or no token.
  bool load_tokens(const std::string &path);
  // Client certificates are verified by the TLS context; from now on the
  // verified one of a connection names its caller.
  void trust_client_certificates() { client_certificates_ = true; }
  // "8080", "80,443", "8000-8099,9090".  False for a malformed list.
  bool set_allowed_ports(std::string_view list);

  // Whether callers are checked at all.
  bool checks_callers() const { return client_certificates_ || !tokens_.empty(); }
  bool checks_client_certificates() const { return client_certificates_; }
  size_t token_count() const { return tokens_.size(); }
  // Whether port-forward may connect to the port (every port when no list
  // was given).
  bool port_allowed(int port) const;
  bool restricts_ports() const { return !ports_.empty(); }

  // Checks one request.  ssl: its connection's TLS state (null on plain
  // TCP); authorization: its Authorization header; several: whether it
  // sent more than one (refused: which would count is ambiguous).  When
  // callers are not checked, every request is ok and names nobody.
  Caller authenticate(SSL *ssl, std::optional<std::string_view> authorization,
                      bool several) const;

 private:
  using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;
  struct Token {
    Digest digest;
    std::string user;
  };
  static Digest digest_of(std::string_view token);
  const Token *find_token(std::string_view token) const;

  std::vector<Token> tokens_;
  bool client_certificates_ = false;
  std::vector<std::pair<int, int>> ports_;  // inclusive ranges; empty: all
};

}  // namespace kube

#endif  // QUILEX_KUBE_AUTH_H
