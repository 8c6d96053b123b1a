// SPDX-License-Identifier: MIT
// codec_bench: the cost of a request's header block through the frame codec,
// against the zlib work that cannot be avoided.
//
// Figures, per call, for SPDY/2 and SPDY/3 and both compression levels the
// library uses (0: a client's deflater, 9: a server's):
//   pack    quilex_frame_pack_syn_stream of a typical 10-header request
//           (pack the block, compress it, write the fixed part);
//   unpack  quilex_zlib_inflate_hd of that frame's block, then
//           quilex_frame_unpack_syn_stream (parse the block into an nv array)
//           and the record's release.
// Floors, measured in the same run: the bare zlib deflate (sync flush) and
// inflate calls on the same uncompressed / compressed bytes with the same
// parameters (window 11, memory level 1, the version's dictionary), twice:
//   zlib    zlib-framed streams, as SPDY peers run them (zlib also computes
//           the Adler-32 of every byte; the library's inflater does too, its
//           deflater skips it);
//   raw     raw deflate streams: the compression work alone.
//
// After the benchmarks a summary prints figure, both floors, the ratios and
// the target (the codec costs at most 1.25x its zlib floor).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quilex_buffer.h"
#include "quilex_frame.h"
#include "quilex_zlib.h"
#include "bench_summary.h"

namespace {

constexpr double kTarget = 1.25;

// Distinct requests cycled through, so that the compressor's history looks
// like a connection's, not one block repeated.
constexpr size_t kRequests = 256;
// Frames in a pre-compressed stream for the inflate side; the inflaters
// start over (in the figure and in the floor alike) after the last one.
constexpr size_t kStreamFrames = 1024;

void die(const char *what, long rv) {
  std::fprintf(stderr, "codec_bench: %s failed (%ld)\n", what, rv);
  std::exit(1);
}

// A browser-like GET with 10 headers, normalised as the submission API
// stores it: lower-case names, sorted by name, SPDY/2 or SPDY/3 names.
class Request {
 public:
  Request(uint16_t version, size_t i) {
    path_ = "/static/img/sprite-" + std::to_string(i) + ".png?v=" + std::to_string(20261221 + i);
    const bool v3 = version == 3;
    add("accept", "image/webp,*/*;q=0.8");
    add("accept-encoding", "gzip,deflate,sdch");
    add("accept-language", "en-US,en;q=0.8");
    add("cookie", "sid=3f9a7c21b0d84e65; theme=dark; tz=Europe%2FBerlin");
    if (v3) {
      // Sorted, the SPDY/3 colon names come first.
      pairs_.insert(pairs_.begin(), {{":host", "www.example.com"},
                                     {":method", "GET"},
                                     {":path", path_},
                                     {":scheme", "https"},
                                     {":version", "HTTP/1.1"}});
    } else {
      add("host", "www.example.com");
      add("method", "GET");
      add("scheme", "https");
      add("url", path_);
    }
    add("user-agent",
        "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/30.0.1599.101 Safari/537.36");
    if (!v3) add("version", "HTTP/1.1");
    for (auto &p : pairs_) {
      nv_.push_back(p.first.data());
      nv_.push_back(p.second.data());
    }
    nv_.push_back(nullptr);
  }
  Request(const Request &) = delete;
  Request &operator=(const Request &) = delete;

  char **nv() { return nv_.data(); }

 private:
  void add(const char *name, std::string value) { pairs_.push_back({name, std::move(value)}); }

  std::string path_;
  std::vector<std::pair<std::string, std::string>> pairs_;
  std::vector<char *> nv_;
};

struct Workload {
  uint16_t version;
  int level;
  std::vector<std::unique_ptr<Request>> requests;
  std::vector<std::vector<uint8_t>> blocks;  // uncompressed header blocks
  std::vector<std::vector<uint8_t>> frames;  // one connection's SYN_STREAMs

  Workload(uint16_t v, int lvl) : version(v), level(lvl) {
    const size_t len_size = quilex_frame_get_len_size(version);
    for (size_t i = 0; i < kRequests; ++i) {
      requests.push_back(std::make_unique<Request>(version, i));
      std::vector<uint8_t> block(quilex_frame_count_nv_space(requests.back()->nv(), len_size));
      const ssize_t n = quilex_frame_pack_nv(block.data(), requests.back()->nv(), len_size);
      if (n < 0 || static_cast<size_t>(n) != block.size()) die("quilex_frame_pack_nv", n);
      blocks.push_back(std::move(block));
    }
    quilex_zlib deflater;
    int rv = quilex_zlib_deflate_hd_init(&deflater, level != 0, version);
    if (rv != 0) die("quilex_zlib_deflate_hd_init", rv);
    uint8_t *buf = nullptr;
    size_t buflen = 0;
    uint8_t *nvbuf = nullptr;
    size_t nvbuflen = 0;
    for (size_t i = 0; i < kStreamFrames; ++i) {
      quilex_syn_stream frame;
      quilex_frame_syn_stream_init(&frame, version, QUILEX_FLAG_FIN,
                                   static_cast<int32_t>(2 * i + 1), 0, 0,
                                   requests[i % kRequests]->nv());
      const ssize_t n = quilex_frame_pack_syn_stream(&buf, &buflen, &nvbuf, &nvbuflen, &frame,
                                                     &deflater);
      if (n < 0) die("quilex_frame_pack_syn_stream", n);
      frames.emplace_back(buf, buf + n);
      frame.nv = nullptr;  // the request owns its array
    }
    std::free(buf);
    std::free(nvbuf);
    quilex_zlib_deflate_free(&deflater);
  }
};

Workload &workload(uint16_t version, int level) {
  static std::map<std::pair<int, int>, std::unique_ptr<Workload>> all;
  auto &w = all[{version, level}];
  if (!w) w = std::make_unique<Workload>(version, level);
  return *w;
}

// The floors' own zlib streams: window 2^11, memory level 1, the version's
// dictionary; zlib-framed ("wrapped") or raw.
void raw_deflate_init(z_stream *zst, uint16_t version, int level, bool wrapped) {
  std::memset(zst, 0, sizeof(*zst));
  if (deflateInit2(zst, level, Z_DEFLATED, wrapped ? 11 : -11, 1, Z_DEFAULT_STRATEGY) != Z_OK) {
    die("deflateInit2", 0);
  }
  size_t len = 0;
  const uint8_t *dict = quilex_zlib_dictionary(version, &len);
  if (deflateSetDictionary(zst, dict, static_cast<uInt>(len)) != Z_OK) die("deflateSetDictionary", 0);
}

void raw_inflate_init(z_stream *zst, uint16_t version, bool wrapped) {
  std::memset(zst, 0, sizeof(*zst));
  if (inflateInit2(zst, wrapped ? 15 : -11) != Z_OK) die("inflateInit2", 0);
  // A wrapped stream asks for its dictionary after the header.
  if (wrapped) return;
  size_t len = 0;
  const uint8_t *dict = quilex_zlib_dictionary(version, &len);
  if (inflateSetDictionary(zst, dict, static_cast<uInt>(len)) != Z_OK) die("inflateSetDictionary", 0);
}

// --- Compressing side -------------------------------------------------------

void BM_codec_pack(benchmark::State &state, uint16_t version, int level) {
  Workload &w = workload(version, level);
  quilex_zlib deflater;
  if (quilex_zlib_deflate_hd_init(&deflater, level != 0, version) != 0) die("deflater", 0);
  uint8_t *buf = nullptr;
  size_t buflen = 0;
  uint8_t *nvbuf = nullptr;
  size_t nvbuflen = 0;
  size_t i = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    quilex_syn_stream frame;
    quilex_frame_syn_stream_init(&frame, version, QUILEX_FLAG_FIN,
                                 static_cast<int32_t>(2 * (i & 0xffff) + 1), 0, 0,
                                 w.requests[i % kRequests]->nv());
    const ssize_t n = quilex_frame_pack_syn_stream(&buf, &buflen, &nvbuf, &nvbuflen, &frame,
                                                   &deflater);
    if (n < 0) die("quilex_frame_pack_syn_stream", n);
    benchmark::DoNotOptimize(buf);
    bytes += n;
    ++i;
  }
  state.counters["wire_bytes"] =
      benchmark::Counter(static_cast<double>(bytes) / static_cast<double>(i ? i : 1));
  std::free(buf);
  std::free(nvbuf);
  quilex_zlib_deflate_free(&deflater);
}

void zlib_deflate(benchmark::State &state, uint16_t version, int level, bool wrapped) {
  Workload &w = workload(version, level);
  z_stream zst;
  raw_deflate_init(&zst, version, level, wrapped);
  std::vector<uint8_t> out(deflateBound(&zst, 65536) + 64);
  size_t i = 0;
  for (auto _ : state) {
    const std::vector<uint8_t> &block = w.blocks[i % kRequests];
    zst.next_in = const_cast<Bytef *>(block.data());
    zst.avail_in = static_cast<uInt>(block.size());
    zst.next_out = out.data();
    zst.avail_out = static_cast<uInt>(out.size());
    if (deflate(&zst, Z_SYNC_FLUSH) != Z_OK) die("deflate", 0);
    benchmark::DoNotOptimize(out.data());
    ++i;
  }
  deflateEnd(&zst);
}

void BM_zlib_deflate(benchmark::State &state, uint16_t version, int level) {
  zlib_deflate(state, version, level, false);
}

void BM_zlib_deflate_wrapped(benchmark::State &state, uint16_t version, int level) {
  zlib_deflate(state, version, level, true);
}

// --- Decompressing side -----------------------------------------------------

void BM_codec_unpack(benchmark::State &state, uint16_t version, int level) {
  Workload &w = workload(version, level);
  quilex_zlib inflater;
  if (quilex_zlib_inflate_hd_init(&inflater, version) != 0) die("inflater", 0);
  quilex_buffer block;
  quilex_buffer_init(&block, 4096);
  size_t i = 0;
  for (auto _ : state) {
    if (i == kStreamFrames) {
      quilex_zlib_inflate_free(&inflater);
      if (quilex_zlib_inflate_hd_init(&inflater, version) != 0) die("inflater", 0);
      i = 0;
    }
    const std::vector<uint8_t> &f = w.frames[i];
    quilex_buffer_reset(&block);
    const ssize_t n = quilex_zlib_inflate_hd(&inflater, &block, f.data() + QUILEX_SYN_STREAM_FIXED_LENGTH,
                                             f.size() - QUILEX_SYN_STREAM_FIXED_LENGTH);
    if (n < 0) die("quilex_zlib_inflate_hd", n);
    quilex_syn_stream frame;
    const int rv = quilex_frame_unpack_syn_stream(&frame, f.data(), QUILEX_FRAME_HEAD_LENGTH,
                                                  f.data() + QUILEX_FRAME_HEAD_LENGTH,
                                                  QUILEX_SYN_STREAM_FIXED_LENGTH - QUILEX_FRAME_HEAD_LENGTH,
                                                  &block);
    if (rv != 0) die("quilex_frame_unpack_syn_stream", rv);
    benchmark::DoNotOptimize(frame.nv);
    quilex_frame_syn_stream_free(&frame);
    ++i;
  }
  quilex_buffer_free(&block);
  quilex_zlib_inflate_free(&inflater);
}

void zlib_inflate(benchmark::State &state, uint16_t version, int level, bool wrapped) {
  Workload &w = workload(version, level);
  size_t dict_len = 0;
  const uint8_t *dict = quilex_zlib_dictionary(version, &dict_len);
  z_stream zst;
  raw_inflate_init(&zst, version, wrapped);
  std::vector<uint8_t> out(4096);
  size_t i = 0;
  for (auto _ : state) {
    if (i == kStreamFrames) {
      inflateEnd(&zst);
      raw_inflate_init(&zst, version, wrapped);
      i = 0;
    }
    const std::vector<uint8_t> &f = w.frames[i];
    // A raw stream skips the zlib header and dictionary id of the first block.
    const size_t skip = QUILEX_SYN_STREAM_FIXED_LENGTH + (i == 0 && !wrapped ? 6 : 0);
    zst.next_in = const_cast<Bytef *>(f.data() + skip);
    zst.avail_in = static_cast<uInt>(f.size() - skip);
    zst.next_out = out.data();
    zst.avail_out = static_cast<uInt>(out.size());
    int rv = inflate(&zst, Z_NO_FLUSH);
    if (rv == Z_NEED_DICT) {
      if (inflateSetDictionary(&zst, dict, static_cast<uInt>(dict_len)) != Z_OK) die("dict", 0);
      rv = inflate(&zst, Z_NO_FLUSH);
    }
    if (rv != Z_OK || zst.avail_in != 0) die("inflate", rv);
    benchmark::DoNotOptimize(out.data());
    ++i;
  }
  inflateEnd(&zst);
}

void BM_zlib_inflate(benchmark::State &state, uint16_t version, int level) {
  zlib_inflate(state, version, level, false);
}

void BM_zlib_inflate_wrapped(benchmark::State &state, uint16_t version, int level) {
  zlib_inflate(state, version, level, true);
}

// --- Summary ----------------------------------------------------------------

std::string bench_name(const char *what, uint16_t version, int level) {
  return std::string(what) + "/spdy" + std::to_string(version) + "/level" + std::to_string(level);
}

}  // namespace

int main(int argc, char **argv) {
  // --fixed_iterations=N runs every benchmark exactly N times, for counting
  // instructions reproducibly on a busy machine:
  //   valgrind --tool=callgrind --toggle-collect='*BM_codec_unpack*'
  //     bench_codec --fixed_iterations=20000 --benchmark_filter=codec_unpack/spdy3/level9
  // then instructions per call = total / N.
  long fixed_iterations = 0;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--fixed_iterations=", 19) == 0) {
      fixed_iterations = std::strtol(argv[i] + 19, nullptr, 10);
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  using Fn = void (*)(benchmark::State &, uint16_t, int);
  struct Pair {
    const char *figure;
    const char *floor;
    const char *wrapped;
    Fn figure_fn;
    Fn floor_fn;
    Fn wrapped_fn;
  };
  const Pair pairs[] = {
      {"codec_pack", "zlib_deflate", "zlib_deflate_wrapped", BM_codec_pack, BM_zlib_deflate,
       BM_zlib_deflate_wrapped},
      {"codec_unpack", "zlib_inflate", "zlib_inflate_wrapped", BM_codec_unpack, BM_zlib_inflate,
       BM_zlib_inflate_wrapped},
  };
  const uint16_t versions[] = {2, 3};
  const int levels[] = {0, 9};
  for (const Pair &p : pairs) {
    for (uint16_t v : versions) {
      for (int level : levels) {
        // Figure and floor next to each other, so they see the same machine.
        benchmark::internal::Benchmark *b[] = {
            benchmark::RegisterBenchmark(bench_name(p.figure, v, level).c_str(), p.figure_fn, v,
                                         level),
            benchmark::RegisterBenchmark(bench_name(p.floor, v, level).c_str(), p.floor_fn, v,
                                         level),
            benchmark::RegisterBenchmark(bench_name(p.wrapped, v, level).c_str(), p.wrapped_fn,
                                         v, level),
        };
        if (fixed_iterations > 0) {
          for (auto *one : b) one->Iterations(fixed_iterations);
        }
      }
    }
  }
  // Build the workloads first, so that the benchmark functions hold only
  // their loops (and a profiler can be pointed at exactly them).
  for (uint16_t v : versions) {
    for (int level : levels) workload(v, level);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  quilex_bench::SummaryReporter reporter({.by_function_name = true});
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\n%-26s %10s %10s %7s %7s %10s %7s\n", "figure (per call)", "figure ns",
              "zlib ns", "ratio", "target", "raw ns", "ratio");
  for (const Pair &p : pairs) {
    for (uint16_t v : versions) {
      for (int level : levels) {
        double fig = 0;
        double flo = 0;
        double wra = 0;
        if (!reporter.find(bench_name(p.figure, v, level), &fig) ||
            !reporter.find(bench_name(p.floor, v, level), &flo) ||
            !reporter.find(bench_name(p.wrapped, v, level), &wra) || flo <= 0 || wra <= 0) {
          continue;
        }
        std::printf("%-26s %10.1f %10.1f %6.2fx %6.2fx %10.1f %6.2fx\n",
                    bench_name(p.figure, v, level).c_str(), fig, wra, fig / wra, kTarget, flo,
                    fig / flo);
      }
    }
  }
  benchmark::Shutdown();
  return reporter.report_failures("codec_bench") ? 1 : 0;
}
