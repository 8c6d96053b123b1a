// SPDX-License-Identifier: MIT
// The floor for bulk transfer benchmarks: one sender writing N bytes in 64
// KiB writes over a loopback TCP connection to a reader that discards them,
// in plain TCP or in TLS with what a default OpenSSL client and server
// negotiate (the same as quilex-bench against quilex-server).
//
//   tcp-floor BYTES [--tls]
//
// Prints "floor BYTES SECONDS MBPS CIPHER".
#include "progs_tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Two threads share one process: main connects and writes, while the reader thread accepts and
// adds up the bytes in got until the stream ends. The listener must exist before either side
// starts, and main must end the stream before it joins the reader, which would otherwise wait for
// more data. The measured time runs from before the connect, so it includes any TLS handshake,
// until the reader has finished.
constexpr size_t kWrite = 64 * 1024;

// The port stays 0 for bind, so the kernel picks a free one, and getsockname reads it back for the
// caller. A failure to listen ends the program.
int listen_any(uint16_t *port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 1) != 0) {
    perror("tcp-floor: listen");
    exit(1);
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: tcp-floor BYTES [--tls]\n");
    return 2;
  }
  unsigned long long total = strtoull(argv[1], nullptr, 10);
  bool tls = argc > 2 && strcmp(argv[2], "--tls") == 0;
  SSL_CTX *sctx = nullptr, *cctx = nullptr;
  if (tls) {
    sctx = progs::make_server_ctx("", "", "", progs::all_protos());
    cctx = progs::make_client_ctx(false, "", progs::Negotiation::kAlpnOnly, progs::all_protos());
    if (sctx == nullptr || cctx == nullptr) return 1;
  }
  uint16_t port = 0;
  int lfd = listen_any(&port);
  std::string cipher = "none";
  unsigned long long got = 0;
  // The listening socket queues connections, so main may connect before this thread reaches
  // accept. got is written here and read by main only after the join, so it needs no lock.
  std::thread reader([&] {
    int fd = accept(lfd, nullptr, nullptr);
    std::vector<char> buf(256 * 1024);
    SSL *ssl = nullptr;
    if (tls) {
      ssl = SSL_new(sctx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        fprintf(stderr, "tcp-floor: TLS accept failed\n");
        exit(1);
      }
    }
    for (;;) {
      long n = tls ? SSL_read(ssl, buf.data(), static_cast<int>(buf.size()))
                   : read(fd, buf.data(), buf.size());
      // End of stream and errors both stop the count; main notices a shortfall by comparing got
      // with total.
      if (n <= 0) break;
      got += static_cast<unsigned long long>(n);
    }
    if (ssl != nullptr) SSL_free(ssl);
    close(fd);
  });
  auto t0 = std::chrono::steady_clock::now();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    perror("tcp-floor: connect");
    return 1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SSL *ssl = nullptr;
  if (tls) {
    ssl = SSL_new(cctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) {
      fprintf(stderr, "tcp-floor: TLS connect failed\n");
      return 1;
    }
    cipher = SSL_get_cipher_name(ssl);
  }
  std::vector<char> block(kWrite, 'x');
  for (unsigned long long sent = 0; sent < total;) {
    // For 100000 bytes the writes are 65536 and 34464. After a short write the loop simply goes
    // round again with the rest.
    size_t want = static_cast<size_t>(std::min<unsigned long long>(kWrite, total - sent));
    long n = tls ? SSL_write(ssl, block.data(), static_cast<int>(want))
                 : write(fd, block.data(), want);
    if (n <= 0) {
      perror("tcp-floor: write");
      return 1;
    }
    sent += static_cast<unsigned long long>(n);
  }
  if (ssl != nullptr) {
    // Sends close_notify, which ends the reader's SSL_read loop. SSL_free leaves the descriptor
    // open, because SSL_set_fd does not pass on ownership, so fd is still shut down and closed
    // below.
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  shutdown(fd, SHUT_WR);
  reader.join();
  close(fd);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The rate is in decimal megabytes, not megabits: 1000000000 bytes in 0.5 s print as 2000.0.
  printf("floor %llu %.4f %.1f %s\n", got, secs, static_cast<double>(got) / secs / 1e6,
         cipher.c_str());
  if (sctx != nullptr) SSL_CTX_free(sctx);
  if (cctx != nullptr) SSL_CTX_free(cctx);
  close(lfd);
  return got == total ? 0 : 1;
}
