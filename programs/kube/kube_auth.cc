// SPDX-License-Identifier: MIT
#include "kube_auth.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace kube {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// One field of a line of the token file: up to the next comma, a pair of
// surrounding double quotes removed.
std::string_view take_field(std::string_view &line) {
  size_t comma = line.find(',');
  std::string_view f = trim(line.substr(0, comma));
  line = comma == std::string_view::npos ? std::string_view() : line.substr(comma + 1);
  if (f.size() >= 2 && f.front() == '"' && f.back() == '"') f = f.substr(1, f.size() - 2);
  return f;
}

// A token is what may follow "Bearer " in a header: visible ASCII, no
// spaces (and no comma or quote, which the file's layout uses).
bool valid_token(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    if (c <= ' ' || c > '~' || c == ',' || c == '"') return false;
  }
  return true;
}

bool equal_lower(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// "8080" -> 8080; 0 for anything that is not a port number.
int parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return 0;
  int v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return 0;
    v = v * 10 + (ch - '0');
  }
  return v <= 65535 ? v : 0;
}

// The subject of a certificate, one line, RFC 2253 order and escaping
// (control characters escaped): "CN=alice,O=devs".
std::string subject_line(X509 *cert) {
  BIO *bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return "?";
  X509_NAME_print_ex(bio, X509_get_subject_name(cert), 0,
                     XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char *data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out = n > 0 ? std::string(data, static_cast<size_t>(n)) : "";
  BIO_free(bio);
  return out;
}

// The subject's common name, which a kubelet takes as the user's name.
std::string common_name(X509 *cert) {
  X509_NAME *name = X509_get_subject_name(cert);
  int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i < 0) return "";
  unsigned char *utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
  if (n <= 0) return "";
  std::string out(reinterpret_cast<char *>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

}  // namespace

std::string Caller::describe() const {
  if (!ok) return " (refused: " + reason + ")";
  if (via.empty()) return "";
  // A name is logged as it stands but for control characters and quotes,
  // so that no name can end the line or the quoted field early.
  std::string name = user;
  for (char &ch : name) {
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f || ch == '"') ch = '?';
  }
  return " (user \"" + name + "\", " + via + ")";
}

Access::Digest Access::digest_of(std::string_view token) {
  Digest d{};
  SHA256(reinterpret_cast<const unsigned char *>(token.data()), token.size(), d.data());
  return d;
}

const Access::Token *Access::find_token(std::string_view token) const {
  const Digest d = digest_of(token);
  // Every entry is compared, whichever matches: the time taken depends on
  // the number of tokens only.
  const Token *found = nullptr;
  for (const Token &t : tokens_) {
    const bool same = CRYPTO_memcmp(d.data(), t.digest.data(), d.size()) == 0;
    found = same ? &t : found;
  }
  return found;
}

bool Access::load_tokens(const std::string &path) {
  std::ifstream in(path);
  if (!in) {
    fprintf(stderr, "quilex-kube-stream: %s: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  // The file is read into tokens_ (which finds repeated tokens) and kept
  // only whole: one that fails leaves what was there before.
  std::vector<Token> before;
  std::swap(before, tokens_);
  std::string raw;
  int lineno = 0;
  while (std::getline(in, raw)) {
    ++lineno;
    std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    std::string_view token = take_field(line);
    std::string_view user = take_field(line);
    const char *problem = nullptr;
    if (!valid_token(token)) {
      problem = "a token is visible ASCII without spaces, commas or quotes";
    } else if (user.empty()) {
      problem = "expected TOKEN,USER";
    } else if (find_token(token) != nullptr) {
      problem = "this token is already on an earlier line";
    }
    if (problem != nullptr) {
      fprintf(stderr, "quilex-kube-stream: %s:%d: %s\n", path.c_str(), lineno, problem);
      tokens_ = std::move(before);
      return false;
    }
    tokens_.push_back({digest_of(token), std::string(user)});
  }
  const char *problem = in.bad()          ? strerror(errno)
                        : tokens_.empty() ? "no token in the file"
                                          : nullptr;
  if (problem != nullptr) {
    fprintf(stderr, "quilex-kube-stream: %s: %s\n", path.c_str(), problem);
    tokens_ = std::move(before);
    return false;
  }
  return true;
}

bool Access::set_allowed_ports(std::string_view list) {
  std::vector<std::pair<int, int>> ports;
  while (true) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    size_t dash = item.find('-');
    int lo = parse_port(item.substr(0, dash));
    int hi = dash == std::string_view::npos ? lo : parse_port(item.substr(dash + 1));
    if (lo == 0 || hi == 0 || hi < lo) return false;
    ports.emplace_back(lo, hi);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  ports_ = std::move(ports);
  return true;
}

bool Access::port_allowed(int port) const {
  if (ports_.empty()) return true;
  for (const auto &[lo, hi] : ports_) {
    if (port >= lo && port <= hi) return true;
  }
  return false;
}

Caller Access::authenticate(SSL *ssl, std::optional<std::string_view> authorization,
                            bool several) const {
  Caller c;
  if (!checks_callers()) {
    c.ok = true;
    return c;
  }
  // A certificate that reached this point verified during the handshake
  // (one that does not fails it); the result is checked again all the
  // same, since a resumed session carries the verdict of its first one.
  X509 *cert = client_certificates_ && ssl != nullptr ? SSL_get0_peer_certificate(ssl) : nullptr;
  if (cert != nullptr && SSL_get_verify_result(ssl) == X509_V_OK) {
    c.user = common_name(cert);
    if (!c.user.empty()) {
      c.ok = true;
      c.via = "client certificate \"" + subject_line(cert) + "\"";
      return c;
    }
  }
  if (several) {
    c.reason = "more than one Authorization header";
    return c;
  }
  // "Bearer TOKEN", the scheme in any case, as the API server reads it.
  std::string_view value = trim(authorization.value_or(""));
  size_t space = value.find(' ');
  std::string_view scheme = value.substr(0, space);
  std::string_view token =
      space == std::string_view::npos ? std::string_view() : trim(value.substr(space + 1));
  if (value.empty()) {
    c.reason = cert != nullptr ? "client certificate without a common name" : "no credentials";
  } else if (!equal_lower(scheme, "bearer") || token.empty()) {
    c.reason = "an Authorization header other than \"Bearer TOKEN\"";
  } else if (tokens_.empty()) {
    c.reason = "a bearer token, and no --token-file to check it against";
  } else if (const Token *t = find_token(token)) {
    c.ok = true;
    c.user = t->user;
    c.via = "bearer token";
  } else {
    c.reason = "unknown bearer token";
  }
  return c;
}

}  // namespace kube
