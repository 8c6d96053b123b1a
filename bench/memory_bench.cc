// SPDX-License-Identifier: MIT
// memory_bench: bytes a session holds, counted by an allocation-counting
// harness.
//
// The program defines malloc, calloc, realloc and free itself; an
// executable's definitions come first in the dynamic linker's lookup order,
// so every allocation of the library and of zlib comes through them.  Each
// block is counted at its usable size (malloc_usable_size), which is what
// it really costs, allocator rounding included.  The bytes are charged to
// the side (client or server) whose library call is running, so the two
// sessions of a pair are measured apart.
//
// Figures:
//   idle client / idle server   live bytes of a session after one complete
//                               exchange (a GET answered with a 5-byte
//                               body), with every stream closed.  Target
//                               64 KiB each: the 32 KiB inflate window peers
//                               compress against, plus at most 32 KiB of
//                               everything else.
//   open stream (client)        extra live bytes per stream with N (1000)
//                               requests sent and not yet answered, over
//                               the idle session.  Target 160 bytes.
//   open stream (server)        the same on the server, requests received
//                               and not answered.
//   answered stream (server)    informative: a server stream whose reply
//                               is written and whose body is parked
//                               (provider says DEFERRED): stream plus its
//                               parked DATA item.
// Under AddressSanitizer the counters are not built (the sanitizer owns
// malloc) and the program says so.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <quilex/quilex.h>

#include "bench_pair.h"

#if defined(__SANITIZE_ADDRESS__)
#define QUILEX_BENCH_NO_COUNTING 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILEX_BENCH_NO_COUNTING 1
#endif
#endif

#ifdef QUILEX_BENCH_NO_COUNTING

int main() {
  std::printf("memory_bench: allocation counting is not available under AddressSanitizer\n");
  return 0;
}

#else

namespace {

// Which side's call is running: 0 nobody (the harness), 1 client, 2 server.
int g_tag = 0;
long long g_live[3];
long long g_blocks[3];

}  // namespace

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);

void *malloc(size_t n) {
  void *p = __libc_malloc(n);
  if (p) {
    g_live[g_tag] += static_cast<long long>(malloc_usable_size(p));
    ++g_blocks[g_tag];
  }
  return p;
}

void *calloc(size_t n, size_t m) {
  void *p = __libc_calloc(n, m);
  if (p) {
    g_live[g_tag] += static_cast<long long>(malloc_usable_size(p));
    ++g_blocks[g_tag];
  }
  return p;
}

void *realloc(void *old, size_t n) {
  const size_t before = old ? malloc_usable_size(old) : 0;
  void *p = __libc_realloc(old, n);
  if (p) {
    g_live[g_tag] += static_cast<long long>(malloc_usable_size(p)) - static_cast<long long>(before);
    if (!old) ++g_blocks[g_tag];
  } else if (n == 0 && old) {
    g_live[g_tag] -= static_cast<long long>(before);
    --g_blocks[g_tag];
  }
  return p;
}

void free(void *p) {
  if (!p) return;
  g_live[g_tag] -= static_cast<long long>(malloc_usable_size(p));
  --g_blocks[g_tag];
  __libc_free(p);
}
}  // extern "C"

namespace {

using quilex_bench::die;
using quilex_bench::Side;

// Runs f with allocations charged to tag.
template <typename F>
auto as(int tag, F f) {
  const int saved = g_tag;
  g_tag = tag;
  auto r = f();
  g_tag = saved;
  return r;
}

struct App {
  bool answer = true;      // server: answer requests
  bool defer_body = false;  // server: answers' bodies stay parked
  size_t closed = 0;
};

const char *kRequest[] = {":method", "GET", ":path", "/index.html", ":version", "HTTP/1.1",
                          ":host", "www.example.com", ":scheme", "https", "user-agent",
                          "Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/115.0",
                          "accept", "text/html,application/xhtml+xml", "accept-encoding",
                          "gzip, deflate, br", nullptr};
const char *kResponse[] = {":status", "200 OK", ":version", "HTTP/1.1", "content-type",
                           "text/html", "content-length", "5", "server", "quilex", nullptr};

ssize_t hello_read(quilex_session *, int32_t, uint8_t *buf, size_t length, int *eof,
                   quilex_data_source *, void *user_data) {
  auto *app = static_cast<App *>(static_cast<Side *>(user_data)->app);
  if (app->defer_body) return QUILEX_ERR_DEFERRED;
  if (length < 5) return QUILEX_ERR_DEFERRED;
  std::memcpy(buf, "hello", 5);
  *eof = 1;
  return 5;
}

void on_request(quilex_session *session, int32_t stream_id, void *user_data) {
  auto *app = static_cast<App *>(static_cast<Side *>(user_data)->app);
  if (!app->answer) return;
  quilex_data_provider prd;
  prd.source.ptr = nullptr;
  prd.read_callback = hello_read;
  const int rv = quilex_submit_response(session, stream_id, kResponse, &prd);
  if (rv != 0) die("quilex_submit_response", rv);
}

void on_close(quilex_session *, int32_t, uint32_t, void *user_data) {
  ++static_cast<App *>(static_cast<Side *>(user_data)->app)->closed;
}

// A pair whose sessions' allocations are charged to tags 1 and 2.
class CountedPair {
 public:
  explicit CountedPair(uint16_t version) {
    quilex_session_callbacks cb;
    std::memset(&cb, 0, sizeof(cb));
    cb.send_callback = quilex_bench::wire_send;
    cb.on_request_recv_callback = on_request;
    cb.on_stream_close_callback = on_close;
    client.out = &c2s;
    server.out = &s2c;
    client.app = &capp;
    server.app = &sapp;
    int rv = as(1, [&] { return quilex_session_client_new(&client.session, version, &cb, &client); });
    if (rv != 0) die("quilex_session_client_new", rv);
    rv = as(2, [&] { return quilex_session_server_new(&server.session, version, &cb, &server); });
    if (rv != 0) die("quilex_session_server_new", rv);
  }
  ~CountedPair() {
    as(1, [&] { quilex_session_del(client.session); return 0; });
    as(2, [&] { quilex_session_del(server.session); return 0; });
  }
  void request() {
    const int rv = as(1, [&] {
      return quilex_submit_request(client.session, 3, kRequest, nullptr, nullptr);
    });
    if (rv != 0) die("quilex_submit_request", rv);
  }
  void pump() {
    for (;;) {
      size_t moved = step(client, server, c2s, 1, 2);
      moved += step(server, client, s2c, 2, 1);
      if (moved == 0) break;
    }
  }

  quilex_bench::Wire c2s, s2c;
  Side client, server;
  App capp, sapp;

 private:
  static size_t step(Side &from, Side &to, quilex_bench::Wire &w, int from_tag, int to_tag) {
    int rv = as(from_tag, [&] { return quilex_session_send(from.session); });
    if (rv != 0) die("quilex_session_send", rv);
    const size_t n = w.len;
    if (n != 0) {
      const ssize_t r = as(to_tag, [&] { return quilex_session_mem_recv(to.session, w.buf.data(), n); });
      if (r != static_cast<ssize_t>(n)) die("quilex_session_mem_recv", r);
      w.len = 0;
    }
    return n;
  }
};

struct Figures {
  long long idle[3];      // by tag, after one exchange
  long long fresh[3];     // by tag, just created
  double open_stream[3];  // by tag, per unanswered stream
  double answered_stream;  // server, reply sent and body parked
};

Figures measure(uint16_t version, size_t n) {
  Figures f{};
  {
    long long base[3] = {g_live[0], g_live[1], g_live[2]};
    CountedPair p(version);
    for (int t = 1; t <= 2; ++t) f.fresh[t] = g_live[t] - base[t];
    p.request();
    p.pump();
    if (p.capp.closed != 1) die("first exchange", static_cast<long>(p.capp.closed));
    for (int t = 1; t <= 2; ++t) f.idle[t] = g_live[t] - base[t];
    // Open n streams the server does not answer.
    p.sapp.answer = false;
    for (size_t i = 0; i < n; ++i) p.request();
    p.pump();
    for (int t = 1; t <= 2; ++t) {
      f.open_stream[t] =
          static_cast<double>(g_live[t] - base[t] - f.idle[t]) / static_cast<double>(n);
    }
  }
  {
    long long base2 = g_live[2];
    CountedPair p(version);
    p.request();
    p.pump();
    const long long idle = g_live[2] - base2;
    p.sapp.defer_body = true;
    for (size_t i = 0; i < n; ++i) p.request();
    p.pump();
    f.answered_stream = static_cast<double>(g_live[2] - base2 - idle) / static_cast<double>(n);
  }
  return f;
}

void row(const std::string &figure, double value, double target, const char *unit) {
  const bool met = value <= target;
  std::printf("%-34s %10.0f %-5s %10.0f %-5s %s\n", figure.c_str(), value, unit, target, unit,
              met ? "met" : "MISSED");
  std::printf("ROW|%s|%.0f B|-|-|-|<=%.0f B|%s\n", figure.c_str(), value, target,
              met ? "met" : "missed");
}

}  // namespace

int main(int argc, char **argv) {
  size_t n = 1000;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--streams=", 10) == 0) n = std::strtoul(argv[i] + 10, nullptr, 10);
  }
  if (n == 0) n = 1;
  const uint16_t protos[] = {QUILEX_PROTO_SPDY2, QUILEX_PROTO_SPDY3, QUILEX_PROTO_SPDY3_1};
  const char *names[] = {"spdy2", "spdy3", "spdy3.1"};
  std::printf("%-34s %16s %16s\n", "figure (live bytes, usable size)", "value", "target");
  for (size_t k = 0; k < 3; ++k) {
    const Figures f = measure(protos[k], n);
    const std::string v = names[k];
    std::printf("%-34s %10lld B    (client) %lld B (server)\n", ("new session/" + v).c_str(),
                f.fresh[1], f.fresh[2]);
    row("idle client session/" + v, static_cast<double>(f.idle[1]), 64 * 1024, "B");
    row("idle server session/" + v, static_cast<double>(f.idle[2]), 64 * 1024, "B");
    row("open stream client/" + v, f.open_stream[1], 160, "B");
    row("open stream server/" + v, f.open_stream[2], 160, "B");
    std::printf("%-34s %10.0f B    (informative: stream + parked body)\n",
                ("answered stream server/" + v).c_str(), f.answered_stream);
  }
  return 0;
}

#endif  // QUILEX_BENCH_NO_COUNTING
