// SPDX-License-Identifier: MIT
// cxx_wrapper_bench: what the C++ wrapper (quilex.hpp) costs over the C API.
//
// Figures and their floors, measured in the same run:
//   wrapper_requests  a quilex::Session made from a handler object submits 64
//                     requests given as prebuilt const char * arrays and
//                     sends them into the handler's on_send, then is deleted;
//   wrapper_views     the same with the headers as std::string_view pairs,
//                     which the wrapper turns into C arrays (one more copy
//                     of the strings than the C API makes);
//   c_requests        (floor of both) the same through the C API: a
//                     callbacks table, prebuilt arrays, quilex_* calls.
//   wrapper_gzip      quilex::GzipDecoder decodes a 64 KiB gzip body;
//   c_gzip            (floor) quilex_gzip_inflate on the same body.
// After the benchmarks a summary prints figure, floor, ratio (of medians)
// and the target (the wrapper costs at most 1.05x the C API; the
// string_view conversion is reported against the same floor, without a
// target of its own).
#include <benchmark/benchmark.h>
#include <quilex/quilex.hpp>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_summary.h"

namespace {

constexpr double kTarget = 1.05;
constexpr int kRequestsPerSession = 64;

void die(const char *what, long rv) {
  std::fprintf(stderr, "cxx_wrapper_bench: %s failed (%ld)\n", what, rv);
  std::exit(1);
}

// A browser-like GET with 10 headers.
struct Request {
  std::vector<std::string> strings;
  std::vector<const char *> nv;           // for the C API
  std::vector<quilex::Header> headers;    // for the wrapper

  explicit Request(int i) {
    const char *pairs[][2] = {
        {":method", "GET"},
        {":scheme", "https"},
        {":version", "HTTP/1.1"},
        {":host", "www.example.org"},
        {"accept", "image/webp,*/*;q=0.8"},
        {"accept-encoding", "gzip,deflate,sdch"},
        {"accept-language", "en-US,en;q=0.8"},
        {"cookie", "sid=3f9a7c21b0d84e65; theme=dark"},
        {"user-agent", "Mozilla/5.0 (X11; Linux x86_64) quilex-bench/1.0"},
    };
    for (auto &p : pairs) {
      strings.emplace_back(p[0]);
      strings.emplace_back(p[1]);
    }
    strings.emplace_back(":path");
    strings.emplace_back("/static/img/sprite-" + std::to_string(i) + ".png");
    for (const std::string &s : strings) nv.push_back(s.c_str());
    nv.push_back(nullptr);
    for (size_t k = 0; k + 1 < strings.size(); k += 2) {
      headers.push_back({strings[k], strings[k + 1]});
    }
  }
};

const std::vector<Request> &requests() {
  static const std::vector<Request> r = [] {
    std::vector<Request> v;
    for (int i = 0; i < kRequestsPerSession; ++i) v.emplace_back(i);
    return v;
  }();
  return r;
}

// Both transports only count the bytes.
ssize_t c_send(quilex_session *, const uint8_t *, size_t length, int,
               void *user_data) {
  *static_cast<size_t *>(user_data) += length;
  return static_cast<ssize_t>(length);
}

struct CountingHandler {
  size_t bytes = 0;
  ssize_t on_send(quilex::SessionRef, std::span<const uint8_t> data) {
    bytes += data.size();
    return static_cast<ssize_t>(data.size());
  }
};

void BM_c_requests(benchmark::State &state) {
  const std::vector<Request> &reqs = requests();
  quilex_session_callbacks callbacks{};
  callbacks.send_callback = c_send;
  size_t bytes = 0;
  for (auto _ : state) {
    quilex_session *session = nullptr;
    int rv = quilex_session_client_new(&session, QUILEX_PROTO_SPDY3,
                                       &callbacks, &bytes);
    if (rv != 0) die("quilex_session_client_new", rv);
    for (const Request &r : reqs) {
      // The C API takes const char ** but only reads the array.
      rv = quilex_submit_request(session, 3,
                                 const_cast<const char **>(r.nv.data()),
                                 nullptr, nullptr);
      if (rv != 0) die("quilex_submit_request", rv);
    }
    rv = quilex_session_send(session);
    if (rv != 0) die("quilex_session_send", rv);
    quilex_session_del(session);
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * kRequestsPerSession);
}

template <bool kViews>
void BM_wrapper(benchmark::State &state) {
  const std::vector<Request> &reqs = requests();
  CountingHandler handler;
  for (auto _ : state) {
    quilex::Session session;
    int rv = quilex::Session::client(&session, QUILEX_PROTO_SPDY3, handler);
    if (rv != 0) die("quilex::Session::client", rv);
    for (const Request &r : reqs) {
      if constexpr (kViews) {
        rv = session.submit_request(3, r.headers);
      } else {
        rv = session.submit_request(3, const_cast<const char **>(r.nv.data()));
      }
      if (rv != 0) die("submit_request", rv);
    }
    rv = session.send();
    if (rv != 0) die("send", rv);
  }
  benchmark::DoNotOptimize(handler.bytes);
  state.SetItemsProcessed(state.iterations() * kRequestsPerSession);
}

const std::vector<uint8_t> &gzip_body() {
  static const std::vector<uint8_t> gz = [] {
    std::string plain;
    for (int i = 0; plain.size() < 65536; ++i) {
      plain += "<li class=\"item\">entry " + std::to_string(i * 7919 % 10007) +
               "</li>\n";
    }
    z_stream zs{};
    if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
      die("deflateInit2", 0);
    }
    std::vector<uint8_t> out(deflateBound(&zs, plain.size()));
    zs.next_in = reinterpret_cast<Bytef *>(plain.data());
    zs.avail_in = static_cast<uInt>(plain.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END) die("deflate", 0);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
  }();
  return gz;
}

// Output in 16 KiB pieces, as an application copying into a socket buffer.
constexpr size_t kOutChunk = 16384;

void BM_c_gzip(benchmark::State &state) {
  const std::vector<uint8_t> &gz = gzip_body();
  std::vector<uint8_t> out(kOutChunk);
  size_t total = 0;
  for (auto _ : state) {
    quilex_gzip *d = nullptr;
    if (quilex_gzip_inflate_new(&d) != 0) die("quilex_gzip_inflate_new", 0);
    size_t pos = 0;
    for (;;) {
      size_t outlen = out.size();
      size_t inlen = gz.size() - pos;
      int rv = quilex_gzip_inflate(d, out.data(), &outlen, gz.data() + pos,
                                   &inlen);
      if (rv != 0) die("quilex_gzip_inflate", rv);
      pos += inlen;
      total += outlen;
      if (pos == gz.size() && outlen < out.size()) break;
    }
    quilex_gzip_inflate_del(d);
  }
  benchmark::DoNotOptimize(total);
}

void BM_wrapper_gzip(benchmark::State &state) {
  const std::vector<uint8_t> &gz = gzip_body();
  std::vector<uint8_t> out(kOutChunk);
  size_t total = 0;
  for (auto _ : state) {
    quilex::GzipDecoder d;
    if (d.init() != 0) die("GzipDecoder::init", 0);
    std::span<const uint8_t> in(gz);
    for (;;) {
      auto r = d.inflate(out, in);
      if (r.rv != 0) die("GzipDecoder::inflate", r.rv);
      in = in.subspan(r.consumed);
      total += r.written;
      if (in.empty() && r.written < out.size()) break;
    }
  }
  benchmark::DoNotOptimize(total);
}

}  // namespace

int main(int argc, char **argv) {
  struct Pair {
    const char *figure;
    const char *floor;
    void (*figure_fn)(benchmark::State &);
    void (*floor_fn)(benchmark::State &);
  };
  const Pair pairs[] = {
      {"wrapper_requests", "c_requests", BM_wrapper<false>, BM_c_requests},
      {"wrapper_views", "c_requests", BM_wrapper<true>, nullptr},
      {"wrapper_gzip", "c_gzip", BM_wrapper_gzip, BM_c_gzip},
  };
  for (const Pair &p : pairs) {
    // Figure and floor next to each other, so they see the same machine.
    benchmark::RegisterBenchmark(p.figure, p.figure_fn);
    if (p.floor_fn != nullptr) benchmark::RegisterBenchmark(p.floor, p.floor_fn);
  }
  requests();
  gzip_body();
  // Figures and floors in random interleaved order, several times: run one
  // after the other, whichever comes first pays for warming the allocator
  // and the caches, which swamps the few nanoseconds compared here.  Later
  // arguments override these defaults.
  std::vector<char *> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  char repetitions[] = "--benchmark_repetitions=10";
  char aggregates[] = "--benchmark_report_aggregates_only=true";
  args.insert(args.begin() + 1, {interleave, repetitions, aggregates});
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  quilex_bench::SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\n%-20s %12s %12s %7s %7s\n", "figure (per iter)", "figure ns",
              "floor ns", "ratio", "target");
  for (const Pair &p : pairs) {
    double fig = 0;
    double flo = 0;
    if (!reporter.find(p.figure, &fig) || !reporter.find(p.floor, &flo) ||
        flo <= 0) {
      continue;
    }
    const double ratio = fig / flo;
    if (p.floor_fn == nullptr) {
      std::printf("%-20s %12.1f %12.1f %6.2fx %7s\n", p.figure, fig, flo,
                  ratio, "-");
      continue;
    }
    std::printf("%-20s %12.1f %12.1f %6.2fx %6.2fx %s\n", p.figure, fig, flo,
                ratio, kTarget, ratio <= kTarget ? "ok" : "MISSED");
  }
  benchmark::Shutdown();
  return reporter.report_failures("cxx_wrapper_bench") ? 1 : 0;
}
