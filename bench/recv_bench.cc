// SPDX-License-Identifier: MIT
// recv_bench: what the receive path costs on top of the work it cannot
// avoid.
//
// Figures, with the floor each is compared with (measured in the same run):
//   data/N        quilex_session_mem_recv of a run of DATA frames with N
//                 payload bytes on one open stream: head parse, admission,
//                 receive counters (SPDY/3.1: stream and connection) and the
//                 chunk and frame callbacks, whose chunk callback reads every
//                 payload byte once.
//   data_floor/N  walking the same bytes frame by frame: read each head's
//                 length and read every payload byte once, as the callback
//                 does.
//   syn_stream    quilex_session_mem_recv of a typical browser request's
//                 SYN_STREAM (a connection's worth, compressed with one
//                 history): fixed part, inflate, parse, stream opening and
//                 the callbacks.
//   syn_floor     inflating the same header blocks (quilex_zlib_inflate_hd)
//                 and parsing them (quilex_frame_unpack_syn_stream) with the
//                 record's release.
// Times are per frame.  A summary prints figure, floor and ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <quilex/quilex.h>

#include "quilex_buffer.h"
#include "quilex_frame.h"
#include "quilex_helper.h"
#include "quilex_session.h"
#include "quilex_zlib.h"
#include "support/session_peer.h"
#include "bench_summary.h"

namespace {

using quilex_test::SessionPeer;

using Bytes = std::vector<uint8_t>;

void die(const char *what, long rv) {
  std::fprintf(stderr, "recv_bench: %s failed (%ld)\n", what, rv);
  std::exit(1);
}

// The application's minimal use of a DATA piece: read every byte once.
// Out of line, so that the figure's callback and the floor run the very
// same code.
[[gnu::noinline]] uint64_t fold(const uint8_t *p, size_t n) {
  uint64_t acc = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    acc ^= w;
  }
  for (; i < n; ++i) acc ^= p[i];
  return acc;
}

uint64_t g_sink;
// Payload bytes handed to the chunk callback: a pass that did not deliver
// every byte it was fed measured something else than the receive path.
uint64_t g_delivered;

void on_chunk(quilex_session *, uint8_t, int32_t, const uint8_t *data, size_t len, void *) {
  g_sink ^= fold(data, len);
  g_delivered += len;
}
void on_data(quilex_session *, uint8_t, int32_t, int32_t length, void *) {
  g_sink += static_cast<uint64_t>(length);
}
void on_ctrl(quilex_session *, int type, quilex_frame *, void *) { g_sink += static_cast<uint64_t>(type); }
void on_request(quilex_session *, int32_t id, void *) { g_sink += static_cast<uint64_t>(id); }

// Every session needs a send callback; what the benchmarks' sessions
// answer is thrown away.
ssize_t drop_send(quilex_session *, const uint8_t *, size_t length, int, void *) {
  return static_cast<ssize_t>(length);
}

quilex_session_callbacks bench_callbacks() {
  quilex_session_callbacks cb;
  std::memset(&cb, 0, sizeof(cb));
  cb.send_callback = drop_send;
  cb.on_data_chunk_recv_callback = on_chunk;
  cb.on_data_recv_callback = on_data;
  cb.on_control_recv_callback = on_ctrl;
  cb.on_request_recv_callback = on_request;
  return cb;
}

// --- DATA -------------------------------------------------------------------

constexpr size_t kDataBytes = 1 << 22;  // per pass, whatever the frame size

Bytes data_frames(size_t payload, size_t *frames) {
  *frames = kDataBytes / payload;
  Bytes out;
  out.reserve(*frames * (payload + 8));
  for (size_t i = 0; i < *frames; ++i) {
    uint8_t head[8];
    quilex_put_uint32be(head, 1);
    quilex_put_uint32be(head + 4, static_cast<uint32_t>(payload));
    out.insert(out.end(), head, head + 8);
    for (size_t j = 0; j < payload; ++j) out.push_back(static_cast<uint8_t>(i * 31 + j));
  }
  return out;
}

void BM_data(benchmark::State &state, long arg) {
  const size_t payload = static_cast<size_t>(arg);
  size_t frames = 0;
  const Bytes wire = data_frames(payload, &frames);
  quilex_session *s = nullptr;
  const quilex_session_callbacks cb = bench_callbacks();
  int rv = quilex_session_server_new(&s, QUILEX_PROTO_SPDY3_1, &cb, nullptr);
  if (rv != 0) die("session", rv);
  // Counters are kept but nothing is queued: the benchmark never sends.
  int on = 1;
  quilex_session_set_option(s, QUILEX_OPT_MANUAL_WINDOW_UPDATE, &on, sizeof(on));
  quilex_stream *stream = quilex_session_open_stream(s, 1, 0, 3, QUILEX_STREAM_OPENING, nullptr);
  if (!stream) die("open stream", 0);
  const uint64_t pass_bytes = static_cast<uint64_t>(frames) * payload;
  for (auto _ : state) {
    // A pass is far more than the 64 KiB windows.  A real receiver keeps
    // them open with WINDOW_UPDATEs; this one never sends, so each pass
    // opens both windows by its own bytes and clears the unacknowledged
    // counters instead.  Without it the peer's DATA overruns the window,
    // the session fails, and later passes skip every byte unread.
    stream->recv_data_length = 0;
    SessionPeer(s).set_conn_recv_data_length(0);
    stream->recv_window_left = static_cast<int64_t>(pass_bytes);
    SessionPeer(s).set_conn_recv_window_left(static_cast<int64_t>(pass_bytes));
    g_delivered = 0;
    const ssize_t n = quilex_session_mem_recv(s, wire.data(), wire.size());
    if (n != static_cast<ssize_t>(wire.size())) die("mem_recv", n);
    if (g_delivered != pass_bytes || SessionPeer(s).goaway_state() != QUILEX_GOAWAY_NONE) {
      state.SkipWithError("the pass did not deliver every DATA byte (window exhausted or session failed)");
      break;
    }
  }
  benchmark::DoNotOptimize(g_sink);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * frames));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pass_bytes));
  state.counters["frames"] = static_cast<double>(frames);
  quilex_session_del(s);
}

void BM_data_floor(benchmark::State &state, long arg) {
  const size_t payload = static_cast<size_t>(arg);
  size_t frames = 0;
  const Bytes wire = data_frames(payload, &frames);
  for (auto _ : state) {
    const uint8_t *p = wire.data();
    const uint8_t *end = p + wire.size();
    while (p < end) {
      const size_t len = quilex_get_uint32(p + 4) & 0xffffff;
      g_sink ^= fold(p + 8, len);
      p += 8 + len;
    }
    benchmark::DoNotOptimize(g_sink);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * frames));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frames * payload));
  state.counters["frames"] = static_cast<double>(frames);
}

// --- SYN_STREAM -------------------------------------------------------------

constexpr size_t kSynFrames = 512;  // per pass: one connection's requests

// A browser-like GET, in SPDY/3 names, sorted.
std::vector<std::pair<std::string, std::string>> request_headers(size_t i) {
  return {{":host", "www.example.com"},
          {":method", "GET"},
          {":path", "/static/img/sprite-" + std::to_string(i) + ".png?v=" + std::to_string(20261221 + i)},
          {":scheme", "https"},
          {":version", "HTTP/1.1"},
          {"accept", "image/webp,*/*;q=0.8"},
          {"accept-encoding", "gzip,deflate,sdch"},
          {"accept-language", "en-US,en;q=0.8"},
          {"cookie", "sid=3f9a7c21b0d84e65; theme=dark; tz=Europe%2FBerlin"},
          {"user-agent",
           "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
           "Chrome/30.0.1599.101 Safari/537.36"}};
}

struct SynWorkload {
  Bytes wire;                  // kSynFrames SYN_STREAM frames, back to back
  std::vector<size_t> starts;  // offset of each frame
};

// The frames a client (level 0) or a server-like compressor (level 9)
// would write, with one compression history.
const SynWorkload &syn_workload(int level) {
  static std::map<int, SynWorkload> cache;
  auto it = cache.find(level);
  if (it != cache.end()) return it->second;
  SynWorkload &w = cache[level];
  quilex_zlib deflater;
  int rv = quilex_zlib_deflate_hd_init(&deflater, level != 0, 3);
  if (rv != 0) die("deflate init", rv);
  uint8_t *buf = nullptr, *nvbuf = nullptr;
  size_t buflen = 0, nvbuflen = 0;
  for (size_t i = 0; i < kSynFrames; ++i) {
    const auto headers = request_headers(i);
    std::vector<const char *> flat;
    for (const auto &[n, v] : headers) {
      flat.push_back(n.c_str());
      flat.push_back(v.c_str());
    }
    flat.push_back(nullptr);
    char **nv = quilex_frame_nv_copy(flat.data());
    quilex_syn_stream frame;
    quilex_frame_syn_stream_init(&frame, 3, QUILEX_FLAG_FIN, static_cast<int32_t>(2 * i + 1), 0, 3, nv);
    const ssize_t n = quilex_frame_pack_syn_stream(&buf, &buflen, &nvbuf, &nvbuflen, &frame, &deflater);
    if (n < 0) die("pack", n);
    w.starts.push_back(w.wire.size());
    w.wire.insert(w.wire.end(), buf, buf + n);
    quilex_frame_syn_stream_free(&frame);
  }
  free(buf);
  free(nvbuf);
  quilex_zlib_deflate_free(&deflater);
  return w;
}

void BM_syn_stream(benchmark::State &state, long arg) {
  const SynWorkload &w = syn_workload(static_cast<int>(arg));
  const quilex_session_callbacks cb = bench_callbacks();
  for (auto _ : state) {
    state.PauseTiming();
    quilex_session *s = nullptr;
    const int rv = quilex_session_server_new(&s, QUILEX_PROTO_SPDY3, &cb, nullptr);
    if (rv != 0) die("session", rv);
    state.ResumeTiming();
    const ssize_t n = quilex_session_mem_recv(s, w.wire.data(), w.wire.size());
    if (n != static_cast<ssize_t>(w.wire.size())) die("mem_recv", n);
    state.PauseTiming();
    const size_t opened = SessionPeer(s).incoming_streams();
    if (opened != kSynFrames) die("streams", static_cast<long>(opened));
    quilex_session_del(s);
    state.ResumeTiming();
  }
  state.counters["frames"] = static_cast<double>(kSynFrames);
}

void BM_syn_floor(benchmark::State &state, long arg) {
  const SynWorkload &w = syn_workload(static_cast<int>(arg));
  quilex_buffer block;
  quilex_buffer_init(&block, 4096);
  for (auto _ : state) {
    state.PauseTiming();
    quilex_zlib inflater;
    const int rv = quilex_zlib_inflate_hd_init(&inflater, 3);
    if (rv != 0) die("inflate init", rv);
    state.ResumeTiming();
    for (size_t i = 0; i < kSynFrames; ++i) {
      const uint8_t *f = w.wire.data() + w.starts[i];
      const size_t len = 8 + (quilex_get_uint32(f + 4) & 0xffffff);
      quilex_buffer_reset(&block);
      const ssize_t r = quilex_zlib_inflate_hd(&inflater, &block, f + 18, len - 18);
      if (r < 0) die("inflate", r);
      quilex_syn_stream frame;
      const int u = quilex_frame_unpack_syn_stream(&frame, f, 8, f + 8, 10, &block);
      if (u != 0) die("unpack", u);
      g_sink += static_cast<uint64_t>(frame.stream_id);
      quilex_frame_syn_stream_free(&frame);
    }
    state.PauseTiming();
    quilex_zlib_inflate_free(&inflater);
    state.ResumeTiming();
  }
  quilex_buffer_free(&block);
  state.counters["frames"] = static_cast<double>(kSynFrames);
}

}  // namespace

int main(int argc, char **argv) {
  // Figure and floor next to each other, so they see the same machine.
  for (long payload : {64L, 1024L, 4096L}) {
    benchmark::RegisterBenchmark(("data/" + std::to_string(payload)).c_str(), BM_data, payload);
    benchmark::RegisterBenchmark(("data_floor/" + std::to_string(payload)).c_str(), BM_data_floor,
                                 payload);
  }
  for (long level : {0L, 9L}) {
    benchmark::RegisterBenchmark(("syn_stream/level" + std::to_string(level)).c_str(), BM_syn_stream,
                                 level);
    benchmark::RegisterBenchmark(("syn_floor/level" + std::to_string(level)).c_str(), BM_syn_floor,
                                 level);
  }
  syn_workload(0);
  syn_workload(9);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  quilex_bench::SummaryReporter reporter({.per_counter = "frames"});
  benchmark::RunSpecifiedBenchmarks(&reporter);

  struct Row {
    std::string figure, floor;
  };
  std::vector<Row> rows;
  for (long payload : {64L, 1024L, 4096L}) {
    rows.push_back({"data/" + std::to_string(payload), "data_floor/" + std::to_string(payload)});
  }
  for (long level : {0L, 9L}) {
    rows.push_back({"syn_stream/level" + std::to_string(level), "syn_floor/level" + std::to_string(level)});
  }
  std::printf("\n%-22s %14s %14s %7s\n", "figure", "ns per frame", "floor ns", "ratio");
  for (const Row &r : rows) {
    double fig = 0, flo = 0;
    if (!reporter.find(r.figure, &fig) || !reporter.find(r.floor, &flo) || flo <= 0) continue;
    std::printf("%-22s %14.1f %14.1f %6.2fx\n", r.figure.c_str(), fig, flo, fig / flo);
  }
  benchmark::Shutdown();
  return reporter.report_failures("recv_bench") ? 1 : 0;
}
