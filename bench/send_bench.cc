// SPDX-License-Identifier: MIT
// send_bench: the cost of the send path, against floors measured in the
// same run.
//
// Figures:
//   data_frame   one 4096-byte DATA frame through quilex_session_send on a
//                SPDY/3.1 client (both windows charged): the provider copies
//                4096 bytes into the frame buffer, the send callback takes
//                the frame whole and discards it.  Floor: one 4096-byte
//                memcpy (the provider's own work).
//   syn_stream   quilex_submit_syn_stream of a typical 10-header request and
//                the quilex_session_send that writes it (stream ID, header
//                block packed and compressed, stream opened, callbacks, and
//                the stream closed again since the request carries FIN and
//                UNIDIRECTIONAL).  Floor: the codec's part alone,
//                quilex_frame_pack_syn_stream of the same normalised header
//                array with a deflater of the same level.
// Both for a client (stored header blocks, level 0) and, for syn_stream, a
// server (level 9).
//
// After the benchmarks a summary prints figure, floor and their ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "quilex_frame.h"
#include "quilex_session.h"
#include "quilex_zlib.h"
#include "support/session_peer.h"
#include "bench_summary.h"

namespace {

using quilex_test::SessionPeer;

constexpr size_t kPayload = 4096;
// DATA frames written per benchmark iteration: the send callback blocks
// after this many, which ends the quilex_session_send call.
constexpr size_t kFramesPerSend = 64;

void die(const char *what, long rv) {
  std::fprintf(stderr, "send_bench: %s failed (%ld)\n", what, rv);
  std::exit(1);
}

uint8_t g_source[kPayload];

// --- DATA -----------------------------------------------------------------

struct DataState {
  size_t budget = 0;  // frames the transport takes before blocking
};

ssize_t discard_frames(quilex_session *, const uint8_t *data, size_t length,
                       int, void *user_data) {
  auto *st = static_cast<DataState *>(user_data);
  if (st->budget == 0) return QUILEX_ERR_WOULD_BLOCK;
  --st->budget;
  benchmark::DoNotOptimize(data);
  return static_cast<ssize_t>(length);
}

ssize_t copy_payload(quilex_session *, int32_t, uint8_t *buf, size_t length,
                     int *, quilex_data_source *, void *) {
  // Never ends: the item keeps producing full chunks.
  std::memcpy(buf, g_source, length);
  return static_cast<ssize_t>(length);
}

void BM_data_frame(benchmark::State &state) {
  DataState st;
  quilex_session_callbacks cb;
  std::memset(&cb, 0, sizeof(cb));
  cb.send_callback = discard_frames;
  quilex_session *s = nullptr;
  int rv = quilex_session_client_new(&s, QUILEX_PROTO_SPDY3_1, &cb, &st);
  if (rv != 0) die("quilex_session_client_new", rv);
  quilex_stream *stream =
      quilex_session_open_stream(s, 1, 0, 3, QUILEX_STREAM_OPENED, nullptr);
  if (!stream) die("quilex_session_open_stream", 0);
  quilex_data_provider prd;
  prd.source.ptr = nullptr;
  prd.read_callback = copy_payload;
  rv = quilex_submit_data(s, 1, QUILEX_FLAG_FIN, &prd);
  if (rv != 0) die("quilex_submit_data", rv);

  for (auto _ : state) {
    // Room for this batch in both windows, so the item never parks.
    stream->send_window = INT32_MAX;
    SessionPeer(s).set_conn_send_window(INT32_MAX);
    st.budget = kFramesPerSend;
    rv = quilex_session_send(s);
    if (rv != 0) die("quilex_session_send", rv);
    if (st.budget != 0) {
      // The send returned before the transport took its frames: whatever
      // held them back, this iteration did not measure writing them.
      state.SkipWithError("quilex_session_send wrote fewer DATA frames than the transport takes");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFramesPerSend));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFramesPerSend * kPayload));
  quilex_session_del(s);
}

// Called through a volatile pointer, so the copies cannot be merged or
// dropped by the compiler.
void *(*volatile g_memcpy)(void *, const void *, size_t) = std::memcpy;

void BM_memcpy_4096(benchmark::State &state) {
  static uint8_t dest[kPayload + 8];
  for (auto _ : state) {
    for (size_t i = 0; i < kFramesPerSend; ++i) {
      g_memcpy(dest + 8, g_source, kPayload);
      benchmark::DoNotOptimize(dest[8 + i]);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFramesPerSend));
}

// --- SYN_STREAM -------------------------------------------------------------

// A browser-like GET with 10 headers, distinct per stream so the
// compressor's history looks like a connection's.
struct Request {
  std::vector<std::string> strings;
  std::vector<const char *> nv;

  explicit Request(size_t i) {
    strings = {":method", "GET",
               ":path", "/static/img/sprite-" + std::to_string(i) + ".png?v=" +
                            std::to_string(20261221 + i),
               ":version", "HTTP/1.1",
               ":host", "www.example.com",
               ":scheme", "https",
               "accept", "image/webp,*/*;q=0.8",
               "accept-encoding", "gzip,deflate,sdch",
               "accept-language", "en-US,en;q=0.8",
               "cookie", "sid=3f9a7c21b0d84e65; theme=dark; tz=Europe%2FBerlin",
               "user-agent",
               "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like "
               "Gecko) Chrome/30.0.1599.101 Safari/537.36"};
    for (const auto &str : strings) nv.push_back(str.c_str());
    nv.push_back(nullptr);
  }
};

constexpr size_t kRequests = 256;

std::vector<Request> &requests() {
  static std::vector<Request> all = [] {
    std::vector<Request> v;
    v.reserve(kRequests);
    for (size_t i = 0; i < kRequests; ++i) v.emplace_back(i);
    return v;
  }();
  return all;
}

ssize_t discard(quilex_session *, const uint8_t *data, size_t length, int,
                void *) {
  benchmark::DoNotOptimize(data);
  return static_cast<ssize_t>(length);
}

void BM_syn_stream(benchmark::State &state, bool server) {
  std::vector<Request> &reqs = requests();
  quilex_session_callbacks cb;
  std::memset(&cb, 0, sizeof(cb));
  cb.send_callback = discard;
  quilex_session *s = nullptr;
  size_t i = 0;
  auto fresh = [&] {
    quilex_session_del(s);
    int rv = server ? quilex_session_server_new(&s, QUILEX_PROTO_SPDY3, &cb, nullptr)
                    : quilex_session_client_new(&s, QUILEX_PROTO_SPDY3, &cb, nullptr);
    if (rv != 0) die("session_new", rv);
  };
  fresh();
  for (auto _ : state) {
    int rv = quilex_submit_syn_stream(s, QUILEX_FLAG_FIN | QUILEX_FLAG_UNIDIRECTIONAL,
                                      0, 3, reqs[i % kRequests].nv.data(), nullptr);
    if (rv != 0) die("quilex_submit_syn_stream", rv);
    rv = quilex_session_send(s);
    if (rv != 0) die("quilex_session_send", rv);
    if (++i % (1u << 20) == 0) {
      // Stream IDs last for 2^30 streams; start over well before.
      state.PauseTiming();
      fresh();
      state.ResumeTiming();
    }
  }
  quilex_session_del(s);
}

void BM_codec_pack(benchmark::State &state, bool server) {
  std::vector<Request> &reqs = requests();
  // The header arrays as the submission API stores them: normalised copies.
  std::vector<char **> arrays;
  for (auto &r : reqs) arrays.push_back(quilex_frame_nv_norm_copy(r.nv.data()));
  quilex_zlib deflater;
  int rv = quilex_zlib_deflate_hd_init(&deflater, server ? 1 : 0, 3);
  if (rv != 0) die("quilex_zlib_deflate_hd_init", rv);
  uint8_t *buf = nullptr, *nvbuf = nullptr;
  size_t buflen = 0, nvbuflen = 0;
  size_t i = 0;
  for (auto _ : state) {
    quilex_syn_stream frame;
    quilex_frame_syn_stream_init(&frame, 3, QUILEX_FLAG_FIN | QUILEX_FLAG_UNIDIRECTIONAL,
                                 static_cast<int32_t>(2 * i + 1), 0, 3,
                                 arrays[i % kRequests]);
    ssize_t n = quilex_frame_pack_syn_stream(&buf, &buflen, &nvbuf, &nvbuflen, &frame,
                                             &deflater);
    if (n < 0) die("quilex_frame_pack_syn_stream", n);
    benchmark::DoNotOptimize(buf);
    ++i;
  }
  quilex_zlib_deflate_free(&deflater);
  free(buf);
  free(nvbuf);
  for (char **nv : arrays) quilex_frame_nv_del(nv);
}

}  // namespace

int main(int argc, char **argv) {
  for (size_t i = 0; i < kPayload; ++i) g_source[i] = static_cast<uint8_t>(i * 7);
  requests();
  // Figure and floor next to each other, so they see the same machine.
  benchmark::RegisterBenchmark("data_frame/spdy3.1", BM_data_frame);
  benchmark::RegisterBenchmark("memcpy_4096", BM_memcpy_4096);
  benchmark::RegisterBenchmark("syn_stream/client", BM_syn_stream, false);
  benchmark::RegisterBenchmark("codec_pack/level0", BM_codec_pack, false);
  benchmark::RegisterBenchmark("syn_stream/server", BM_syn_stream, true);
  benchmark::RegisterBenchmark("codec_pack/level9", BM_codec_pack, true);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  quilex_bench::SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  struct Row {
    const char *figure;
    const char *floor;
    double per_iteration;  // items per benchmark iteration
  };
  const Row rows[] = {
      {"data_frame/spdy3.1", "memcpy_4096", double(kFramesPerSend)},
      {"syn_stream/client", "codec_pack/level0", 1},
      {"syn_stream/server", "codec_pack/level9", 1},
  };
  std::printf("\n%-22s %12s %-20s %12s %8s\n", "figure (per item)", "figure ns",
              "floor", "floor ns", "ratio");
  for (const Row &row : rows) {
    double fig = 0, flo = 0;
    if (!reporter.find(row.figure, &fig) || !reporter.find(row.floor, &flo) ||
        flo <= 0) {
      continue;
    }
    std::printf("%-22s %12.1f %-20s %12.1f %7.2fx\n", row.figure,
                fig / row.per_iteration, row.floor, flo / row.per_iteration,
                fig / flo);
  }
  benchmark::Shutdown();
  return reporter.report_failures("send_bench") ? 1 : 0;
}
