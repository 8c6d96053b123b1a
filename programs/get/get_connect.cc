// SPDX-License-Identifier: MIT
#include "get_connect.h"

#include "get_options.h"
#include "progs_tls.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace get {
namespace {

// Connects to one address, waiting at most timeout_ms (negative: no limit).
// The socket is left non-blocking for the event loop.  -1 with *err set;
// *timed_out tells a timeout from a refusal.
int connect_one(const addrinfo *ai, int timeout_ms, std::string *err, bool *timed_out) {
  int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                  ai->ai_protocol);
  if (fd < 0) {
    *err = strerror(errno);
    return -1;
  }
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      *err = strerror(errno);
      close(fd);
      return -1;
    }
    pollfd p;
    p.fd = fd;
    p.events = POLLOUT;
    p.revents = 0;
    int n;
    do {
      n = poll(&p, 1, timeout_ms);
    } while (n < 0 && errno == EINTR);
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (n == 0) {
      *err = "timed out";
      *timed_out = true;
    } else if (n < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) {
      *err = strerror(errno);
    } else if (soerr != 0) {
      *err = strerror(soerr);
    }
    if (n <= 0 || soerr != 0 || !err->empty()) {
      close(fd);
      return -1;
    }
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

Dialed dial(const Url &u, int timeout_ms) {
  Dialed d;
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  int rv = getaddrinfo(u.host.c_str(), u.port.c_str(), &hints, &res);
  if (rv != 0) {
    d.code = kExitResolve;
    d.error = "cannot resolve " + u.host + ": " + gai_strerror(rv);
    return d;
  }
  std::string err;
  bool timed_out = false;
  for (addrinfo *ai = res; ai != nullptr && d.fd < 0; ai = ai->ai_next) {
    err.clear();
    d.fd = connect_one(ai, timeout_ms, &err, &timed_out);
  }
  freeaddrinfo(res);
  if (d.fd < 0) {
    d.code = timed_out ? kExitTimeout : kExitConnect;
    d.error = "cannot connect to " + u.authority() + ": " + err;
  }
  return d;
}

SSL *make_client_tls(SSL_CTX *ctx, const std::string &host, bool verify,
                     const std::string &alpn) {
  SSL *ssl = SSL_new(ctx);
  // Note the inverted convention: 0 is success here.
  if (ssl == nullptr || !progs::prepare_client_ssl(ssl, host, verify) ||
      (!alpn.empty() &&
       SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char *>(alpn.data()),
                           static_cast<unsigned int>(alpn.size())) != 0)) {
    fprintf(stderr, "quilex-get: TLS: %s\n", progs::openssl_errors().c_str());
    if (ssl != nullptr) SSL_free(ssl);
    return nullptr;
  }
  SSL_set_connect_state(ssl);
  return ssl;
}

}  // namespace get
