// SPDX-License-Identifier: MIT
// A client and a server session wired to each other in memory, for the
// whole-exchange benchmarks.
//
// Each direction is one contiguous byte buffer: the sender's send callback
// appends to it (the transport's one copy of every byte) until it holds
// kWireCap bytes and then says QUILEX_ERR_WOULD_BLOCK; pump_once() hands
// each buffer whole to the peer's quilex_session_mem_recv and empties it.
// Nothing here allocates per frame, so what a benchmark measures is the
// library's work plus that one copy.
//
// The application behaviour belongs to the benchmark: it fills in the two
// callbacks tables (send_callback is set here) and keeps its state in the
// Side records, whose `app` pointer is free for it.
#ifndef QUILEX_BENCH_BENCH_PAIR_H
#define QUILEX_BENCH_BENCH_PAIR_H

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <quilex/quilex.h>

namespace quilex_bench {

[[noreturn]] inline void die(const char *what, long rv) {
  std::fprintf(stderr, "bench: %s failed (%ld)\n", what, rv);
  std::exit(1);
}

struct Wire {
  static constexpr size_t kWireCap = 256 * 1024;
  std::vector<uint8_t> buf = std::vector<uint8_t>(kWireCap);
  size_t len = 0;
  // Bytes the sender handed over by reference (a writev() of its own
  // buffer): delivered from where they are, after the first `at` bytes of
  // buf, in order.  They count against kWireCap like copied bytes.
  struct Ref {
    size_t at;
    const uint8_t *data;
    size_t len;
  };
  std::vector<Ref> refs;
  size_t ref_bytes = 0;
  size_t room() const { return kWireCap - len - ref_bytes; }
  // Appends n bytes by reference.
  void add_ref(const uint8_t *data, size_t n) {
    if (!refs.empty() && refs.back().at == len && refs.back().data + refs.back().len == data) {
      refs.back().len += n;
    } else {
      refs.push_back({len, data, n});
    }
    ref_bytes += n;
  }
};

struct Side {
  quilex_session *session = nullptr;
  Wire *out = nullptr;
  void *app = nullptr;
};

inline ssize_t wire_send(quilex_session *, const uint8_t *data, size_t length, int,
                         void *user_data) {
  Side *side = static_cast<Side *>(user_data);
  Wire *w = side->out;
  const size_t room = w->room();
  if (room == 0) return QUILEX_ERR_WOULD_BLOCK;
  const size_t n = length < room ? length : room;
  std::memcpy(w->buf.data() + w->len, data, n);
  w->len += n;
  return static_cast<ssize_t>(n);
}

class Pair {
 public:
  // Callbacks of each side; send_callback is replaced by the wire's.
  Pair(uint16_t version, quilex_session_callbacks client_cb,
       quilex_session_callbacks server_cb, void *client_app, void *server_app) {
    client.out = &c2s;
    server.out = &s2c;
    client.app = client_app;
    server.app = server_app;
    client_cb.send_callback = wire_send;
    server_cb.send_callback = wire_send;
    int rv = quilex_session_client_new(&client.session, version, &client_cb, &client);
    if (rv != 0) die("quilex_session_client_new", rv);
    rv = quilex_session_server_new(&server.session, version, &server_cb, &server);
    if (rv != 0) die("quilex_session_server_new", rv);
    if (client_window != 0 && version != QUILEX_PROTO_SPDY2) announce_window(client_window, version);
  }

  // Receive window the client announces at the start (0: the protocol's
  // 64 KiB).  On SPDY/3.1 the connection window is raised to it as well,
  // with a WINDOW_UPDATE for stream 0.
  static inline uint32_t client_window = 0;
  ~Pair() {
    quilex_session_del(client.session);
    quilex_session_del(server.session);
  }
  Pair(const Pair &) = delete;
  Pair &operator=(const Pair &) = delete;

  // One round: the client writes, the server reads, the server writes, the
  // client reads.  Returns the bytes moved (0: both sides are idle).
  size_t pump_once() {
    size_t moved = 0;
    moved += write_and_deliver(client, server, c2s);
    moved += write_and_deliver(server, client, s2c);
    return moved;
  }
  // Rounds until nothing moves.
  void pump() {
    while (pump_once() != 0) {
    }
  }

  Side client, server;
  Wire c2s, s2c;

 private:
  void announce_window(uint32_t window, uint16_t version) {
    quilex_settings_entry iv[1];
    iv[0].settings_id = QUILEX_SETTINGS_INITIAL_WINDOW_SIZE;
    iv[0].flags = QUILEX_ID_FLAG_SETTINGS_NONE;
    iv[0].value = window;
    int rv = quilex_submit_settings(client.session, QUILEX_FLAG_SETTINGS_NONE, iv, 1);
    if (rv == 0 && window > 65536 && version == QUILEX_PROTO_SPDY3_1) {
      rv = quilex_submit_window_update(client.session, 0, static_cast<int32_t>(window - 65536));
    }
    if (rv != 0) die("announcing the client window", rv);
  }

  static void deliver(Side &to, const uint8_t *data, size_t n) {
    if (n == 0) return;
    const ssize_t r = quilex_session_mem_recv(to.session, data, n);
    if (r != static_cast<ssize_t>(n)) die("quilex_session_mem_recv", r);
  }

  static size_t write_and_deliver(Side &from, Side &to, Wire &w) {
    int rv = quilex_session_send(from.session);
    if (rv != 0) die("quilex_session_send", rv);
    const size_t n = w.len + w.ref_bytes;
    size_t pos = 0;
    for (const Wire::Ref &ref : w.refs) {
      deliver(to, w.buf.data() + pos, ref.at - pos);
      deliver(to, ref.data, ref.len);
      pos = ref.at;
    }
    deliver(to, w.buf.data() + pos, w.len - pos);
    w.len = 0;
    w.refs.clear();
    w.ref_bytes = 0;
    return n;
  }
};

// Reads every byte once, 32 bytes per step with SSE2 where there is SSE2,
// so the "use" costs about what reading the bytes costs.
inline uint64_t touch(const uint8_t *p, size_t n) {
  size_t i = 0;
  uint64_t sum = 0;
#if defined(__SSE2__)
  __m128i a = _mm_setzero_si128();
  __m128i b = _mm_setzero_si128();
  for (; i + 32 <= n; i += 32) {
    a = _mm_add_epi64(a, _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i)));
    b = _mm_add_epi64(b, _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i + 16)));
  }
  a = _mm_add_epi64(a, b);
  uint64_t lanes[2];
  _mm_storeu_si128(reinterpret_cast<__m128i *>(lanes), a);
  sum = lanes[0] + lanes[1];
#endif
  for (; i < n; ++i) sum += p[i];
  return sum;
}

}  // namespace quilex_bench

#endif  // QUILEX_BENCH_BENCH_PAIR_H
