// SPDX-License-Identifier: MIT
// session_bench: whole exchanges between a client and a server session
// wired in memory (bench_pair.h), each against a floor measured in the same
// run.
//
// Figures:
//   bulk/spdy3.1        one stream, B bytes (default 256 MiB) from server to
//                       client on SPDY/3.1 with both windows in force: the
//                       provider copies each chunk from a 1 MiB source, the
//                       wire copies every frame once, the client's chunk
//                       callback reads every payload byte.
//   bulk_floor          two memcpy passes over the same bytes in 4 KiB
//                       pieces: source to frame buffer, frame buffer to the
//                       wire (the provider's copy and the transport's).
//                       Target: figure throughput >= 0.6 of the floor's.
//   bulk_16k/spdy3.1    the same with 16 KiB DATA frames
//                       (QUILEX_OPT_MAX_DATA_PAYLOAD), against the same floor.
//   bulk_gather/spdy3.1 the same with gathered output (QUILEX_OPT_SEND_GATHER,
//                       64 KiB per send call).
//   bulk_writer/spdy3.1 the same body written by the server application
//                       itself (quilex_data_writer): the library makes only
//                       the heads, payload goes to the wire by reference
//                       (writev() of the application's buffer in memory);
//                       bulk_writer_64k with 64 KiB frames.
//   bulk_floor_one      one memcpy pass over the bytes in 4 KiB pieces.
//                       Target: bulk_writer >= 0.8 of its throughput and
//                       >= 1.5x bulk/spdy3.1's.
//   bulk_floor_touch    informative: the floor plus the receiver's read of
//                       every byte, which the figure does outside the
//                       library.
//   rate/spdyV          R requests (default 20,000; --full 100,000) with 100
//                       streams open at a time: an 8-header browser-like GET,
//                       an 8-header response with a 100-byte body.
//   rate_floor/spdyV    zlib alone doing the header work of that exchange on
//                       the same header blocks, as the library lays them out:
//                       the client deflates each request (level 0), the
//                       server inflates it, the server deflates each response
//                       (level 9), the client inflates it; window 11, memory
//                       level 1, sync flush.  Target: figure <= 1.3x floor
//                       (1.4x on SPDY/2).
//   streams_req/N       the request workload on SPDY/3.1 with N = 1, 100 and
//                       10,000 streams open at once; cost per request.
//   streams_data/N      N streams open, each answered with DATA of 256-byte
//                       frames, F frames in all (default 200,000) spread
//                       evenly; cost per DATA frame, from resuming the
//                       parked bodies to the last stream closed.
//                       Target for both: cost at 10,000 <= 1.5x cost at 1.
//
// Flags (before Google Benchmark's own):
//   --full                the full sizes (100,000 requests)
//   --requests=N --bulk_mib=N --frames=N   individual sizes
//   --client_window=N     the client announces an N-byte receive window
//                         (stream and, on SPDY/3.1, connection) instead of
//                         the protocol's 64 KiB
//   --fixed_iterations=N  every benchmark runs exactly N iterations and no
//                         repetitions, for counting instructions:
//     valgrind --tool=callgrind --toggle-collect='*BM_rate*'
//       bench_session --fixed_iterations=1 --requests=2000 --benchmark_filter=rate/spdy3$
// Without --fixed_iterations each benchmark is repeated 3 times and the
// median is used.  The summary prints one "ROW|" line per figure for
// scripts/bench.sh.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <quilex/quilex.h>

#include "bench_pair.h"
#include "quilex_frame.h"
#include "quilex_zlib.h"

namespace {

using quilex_bench::die;
using quilex_bench::Pair;
using quilex_bench::Side;
using quilex_bench::touch;

size_t g_requests = 20000;
size_t g_bulk_bytes = size_t{256} << 20;
size_t g_data_frames = 200000;
constexpr size_t kRateOpen = 100;
constexpr size_t kBodyLen = 100;
constexpr size_t kDataFrameLen = 256;

// Prevents the compiler from merging or dropping the floor's copies.
void *(*volatile g_memcpy)(void *, const void *, size_t) = std::memcpy;

// --- Bulk DATA -----------------------------------------------------------

constexpr size_t kSourceLen = size_t{1} << 20;
uint8_t *g_source;

struct BulkServer {
  uint64_t remaining = 0;
  size_t offset = 0;
};

struct BulkClient {
  uint64_t received = 0;
  uint64_t sum = 0;
  bool closed = false;
};

const char *kBulkRequest[] = {":method", "GET", ":path", "/bulk", ":version", "HTTP/1.1",
                              ":host", "example.com", ":scheme", "https", nullptr};
const char *kBulkResponse[] = {":status", "200 OK", ":version", "HTTP/1.1", nullptr};

ssize_t bulk_read(quilex_session *, int32_t, uint8_t *buf, size_t length, int *eof,
                  quilex_data_source *, void *user_data) {
  auto *app = static_cast<BulkServer *>(static_cast<Side *>(user_data)->app);
  size_t n = length;
  if (n > app->remaining) n = static_cast<size_t>(app->remaining);
  if (app->offset + n > kSourceLen) app->offset = 0;
  std::memcpy(buf, g_source + app->offset, n);
  app->offset += n;
  app->remaining -= n;
  if (app->remaining == 0) *eof = 1;
  return static_cast<ssize_t>(n);
}

void bulk_on_request(quilex_session *session, int32_t stream_id, void *) {
  quilex_data_provider prd;
  prd.source.ptr = nullptr;
  prd.read_callback = bulk_read;
  const int rv = quilex_submit_response(session, stream_id, kBulkResponse, &prd);
  if (rv != 0) die("quilex_submit_response", rv);
}

void bulk_on_chunk(quilex_session *, uint8_t, int32_t, const uint8_t *data, size_t len,
                   void *user_data) {
  auto *app = static_cast<BulkClient *>(static_cast<Side *>(user_data)->app);
  app->sum += touch(data, len);
  app->received += len;
}

void bulk_on_close(quilex_session *, int32_t, uint32_t, void *user_data) {
  static_cast<BulkClient *>(static_cast<Side *>(user_data)->app)->closed = true;
}

// payload: QUILEX_OPT_MAX_DATA_PAYLOAD of the sending server (0: the
// default 4096); gather: its QUILEX_OPT_SEND_GATHER limit (0: off).
void BM_bulk(benchmark::State &state, int payload, int gather) {
  quilex_session_callbacks ccb, scb;
  std::memset(&ccb, 0, sizeof(ccb));
  std::memset(&scb, 0, sizeof(scb));
  ccb.on_data_chunk_recv_callback = bulk_on_chunk;
  ccb.on_stream_close_callback = bulk_on_close;
  scb.on_request_recv_callback = bulk_on_request;
  for (auto _ : state) {
    BulkServer srv;
    BulkClient cli;
    srv.remaining = g_bulk_bytes;
    Pair pair(QUILEX_PROTO_SPDY3_1, ccb, scb, &cli, &srv);
    if (payload > 0 &&
        quilex_session_set_option(pair.server.session, QUILEX_OPT_MAX_DATA_PAYLOAD, &payload,
                                  sizeof(payload)) != 0) {
      die("QUILEX_OPT_MAX_DATA_PAYLOAD", payload);
    }
    if (gather > 0 && quilex_session_set_option(pair.server.session, QUILEX_OPT_SEND_GATHER,
                                                &gather, sizeof(gather)) != 0) {
      die("QUILEX_OPT_SEND_GATHER", gather);
    }
    const int rv = quilex_submit_request(pair.client.session, 3, kBulkRequest, nullptr, nullptr);
    if (rv != 0) die("quilex_submit_request", rv);
    while (!cli.closed) {
      if (pair.pump_once() == 0) die("bulk exchange stalled", 0);
    }
    if (cli.received != g_bulk_bytes) die("bulk byte count", static_cast<long>(cli.received));
    benchmark::DoNotOptimize(cli.sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_bulk_bytes));
}

// The same exchange with a body the server writes itself
// (quilex_data_writer): the library makes each frame's head, the write
// callback hands head and payload to the wire by reference, as writev() of
// the application's own buffer would, so no byte of the body is copied on
// the way; the client reads every byte once, as in BM_bulk.
struct WriterServer {
  Side *side = nullptr;
  uint64_t remaining = 0;
  size_t offset = 0;                 // where the next frame starts in g_source
  const uint8_t *frame = nullptr;    // the payload of the frame being written
  size_t frame_len = 0;
};

ssize_t writer_length(quilex_session *, int32_t, size_t length, int *eof,
                      quilex_data_source *source, void *) {
  auto *app = static_cast<WriterServer *>(source->ptr);
  size_t n = length;
  if (n > app->remaining) n = static_cast<size_t>(app->remaining);
  if (app->offset + n > kSourceLen) app->offset = 0;
  app->frame = g_source + app->offset;
  app->frame_len = n;
  app->offset += n;
  app->remaining -= n;
  if (app->remaining == 0) *eof = 1;
  return static_cast<ssize_t>(n);
}

ssize_t writer_write(quilex_session *, int32_t, const uint8_t *head, size_t head_length,
                     size_t payload_length, quilex_data_source *source, void *) {
  auto *app = static_cast<WriterServer *>(source->ptr);
  quilex_bench::Wire *w = app->side->out;
  size_t room = w->room();
  if (room == 0) return QUILEX_ERR_WOULD_BLOCK;
  const size_t h = head_length < room ? head_length : room;
  std::memcpy(w->buf.data() + w->len, head, h);
  w->len += h;
  room -= h;
  size_t p = 0;
  if (h == head_length && payload_length != 0 && room != 0) {
    p = payload_length < room ? payload_length : room;
    w->add_ref(app->frame + (app->frame_len - payload_length), p);
  }
  return static_cast<ssize_t>(h + p);
}

WriterServer *g_writer_server;

void writer_on_request(quilex_session *session, int32_t stream_id, void *) {
  int rv = quilex_submit_syn_reply(session, 0, stream_id, kBulkResponse);
  if (rv != 0) die("quilex_submit_syn_reply", rv);
  quilex_data_writer writer;
  writer.source.ptr = g_writer_server;
  writer.length_callback = writer_length;
  writer.write_callback = writer_write;
  rv = quilex_submit_data_writer(session, stream_id, QUILEX_FLAG_FIN, &writer);
  if (rv != 0) die("quilex_submit_data_writer", rv);
}

// payload: QUILEX_OPT_MAX_DATA_PAYLOAD of the server (0: the default 4096).
void BM_bulk_writer(benchmark::State &state, int payload) {
  quilex_session_callbacks ccb, scb;
  std::memset(&ccb, 0, sizeof(ccb));
  std::memset(&scb, 0, sizeof(scb));
  ccb.on_data_chunk_recv_callback = bulk_on_chunk;
  ccb.on_stream_close_callback = bulk_on_close;
  scb.on_request_recv_callback = writer_on_request;
  for (auto _ : state) {
    WriterServer srv;
    BulkClient cli;
    srv.remaining = g_bulk_bytes;
    g_writer_server = &srv;
    Pair pair(QUILEX_PROTO_SPDY3_1, ccb, scb, &cli, &srv);
    srv.side = &pair.server;
    if (payload > 0 &&
        quilex_session_set_option(pair.server.session, QUILEX_OPT_MAX_DATA_PAYLOAD, &payload,
                                  sizeof(payload)) != 0) {
      die("QUILEX_OPT_MAX_DATA_PAYLOAD", payload);
    }
    const int rv = quilex_submit_request(pair.client.session, 3, kBulkRequest, nullptr, nullptr);
    if (rv != 0) die("quilex_submit_request", rv);
    while (!cli.closed) {
      if (pair.pump_once() == 0) die("bulk exchange stalled", 0);
    }
    if (cli.received != g_bulk_bytes) die("bulk byte count", static_cast<long>(cli.received));
    benchmark::DoNotOptimize(cli.sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_bulk_bytes));
}

// One memcpy pass over the same bytes in 4 KiB pieces: the floor of the
// body the application writes itself (the receiver's one read of every
// byte costs about as much).
void BM_bulk_floor_one(benchmark::State &state) {
  std::vector<uint8_t> wire(quilex_bench::Wire::kWireCap);
  for (auto _ : state) {
    size_t offset = 0;
    size_t pos = 0;
    for (uint64_t left = g_bulk_bytes; left != 0;) {
      const size_t n = left < 4096 ? static_cast<size_t>(left) : 4096;
      if (offset + n > kSourceLen) offset = 0;
      if (pos + n > wire.size()) pos = 0;
      g_memcpy(wire.data() + pos, g_source + offset, n);
      offset += n;
      pos += n;
      left -= n;
    }
    benchmark::DoNotOptimize(wire.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_bulk_bytes));
}

// The floor plus the receiver's read of every byte (informative: what the
// figure does outside the library).
void BM_bulk_floor_touch(benchmark::State &state) {
  std::vector<uint8_t> frame(4096 + 8);
  std::vector<uint8_t> wire(quilex_bench::Wire::kWireCap);
  uint64_t sum = 0;
  for (auto _ : state) {
    size_t offset = 0;
    size_t pos = 0;
    for (uint64_t left = g_bulk_bytes; left != 0;) {
      const size_t n = left < 4096 ? static_cast<size_t>(left) : 4096;
      if (offset + n > kSourceLen) offset = 0;
      g_memcpy(frame.data() + 8, g_source + offset, n);
      if (pos + n + 8 > wire.size()) pos = 0;
      g_memcpy(wire.data() + pos, frame.data(), n + 8);
      sum += touch(wire.data() + pos + 8, n);
      offset += n;
      pos += n + 8;
      left -= n;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_bulk_bytes));
}

void BM_bulk_floor(benchmark::State &state) {
  std::vector<uint8_t> frame(4096 + 8);
  std::vector<uint8_t> wire(quilex_bench::Wire::kWireCap);
  for (auto _ : state) {
    size_t offset = 0;
    size_t pos = 0;
    for (uint64_t left = g_bulk_bytes; left != 0;) {
      const size_t n = left < 4096 ? static_cast<size_t>(left) : 4096;
      if (offset + n > kSourceLen) offset = 0;
      g_memcpy(frame.data() + 8, g_source + offset, n);
      if (pos + n + 8 > wire.size()) pos = 0;
      g_memcpy(wire.data() + pos, frame.data(), n + 8);
      offset += n;
      pos += n + 8;
      left -= n;
    }
    benchmark::DoNotOptimize(wire.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_bulk_bytes));
}

// --- Request rate --------------------------------------------------------

// One header array with the strings it points at.
struct Headers {
  std::vector<std::string> strings;
  std::vector<const char *> nv;
  explicit Headers(std::vector<std::string> s) : strings(std::move(s)) {
    for (const std::string &x : strings) nv.push_back(x.c_str());
    nv.push_back(nullptr);
  }
  const char **get() { return nv.data(); }
};

constexpr size_t kVariants = 1024;

Headers make_request(size_t i) {
  return Headers({":method", "GET", ":path", "/static/img/photo-" + std::to_string(i) + ".jpg",
                  ":version", "HTTP/1.1", ":host", "www.example.com", ":scheme", "https",
                  "user-agent",
                  "Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/115.0",
                  "accept", "image/avif,image/webp,*/*;q=0.8", "accept-encoding",
                  "gzip, deflate, br"});
}

Headers make_response(size_t i) {
  char etag[32];
  std::snprintf(etag, sizeof(etag), "\"5f3a-%zx\"", i * 2654435761u);
  return Headers({":status", "200 OK", ":version", "HTTP/1.1", "content-type", "image/jpeg",
                  "content-length", std::to_string(kBodyLen), "date",
                  "Mon, 21 Dec 2026 11:00:00 GMT", "server", "quilex", "cache-control",
                  "public, max-age=3600", "etag", etag});
}

std::vector<Headers> *g_req;
std::vector<Headers> *g_resp;
uint8_t g_body[kBodyLen];

struct RateClient {
  size_t completed = 0;
  size_t outstanding = 0;
  uint64_t sum = 0;
};

struct RateServer {
  size_t answered = 0;
};

// The body may leave in pieces when the connection window is short; the
// offset reached lives in the provider's own copy (source->fd).
ssize_t body_read(quilex_session *, int32_t, uint8_t *buf, size_t length, int *eof,
                  quilex_data_source *source, void *) {
  const size_t off = static_cast<size_t>(source->fd);
  const size_t n = std::min(length, kBodyLen - off);
  std::memcpy(buf, g_body + off, n);
  source->fd = static_cast<int>(off + n);
  if (off + n == kBodyLen) *eof = 1;
  return static_cast<ssize_t>(n);
}

void rate_on_request(quilex_session *session, int32_t stream_id, void *user_data) {
  auto *app = static_cast<RateServer *>(static_cast<Side *>(user_data)->app);
  quilex_data_provider prd;
  prd.source.fd = 0;
  prd.read_callback = body_read;
  const int rv = quilex_submit_response(session, stream_id,
                                        (*g_resp)[app->answered++ % kVariants].get(), &prd);
  if (rv != 0) die("quilex_submit_response", rv);
}

void rate_on_chunk(quilex_session *, uint8_t, int32_t, const uint8_t *data, size_t len,
                   void *user_data) {
  static_cast<RateClient *>(static_cast<Side *>(user_data)->app)->sum += touch(data, len);
}

void rate_on_close(quilex_session *, int32_t, uint32_t, void *user_data) {
  auto *app = static_cast<RateClient *>(static_cast<Side *>(user_data)->app);
  ++app->completed;
  --app->outstanding;
}

// Runs `total` requests with at most `open` outstanding through a fresh pair.
void run_requests(uint16_t version, size_t total, size_t open) {
  quilex_session_callbacks ccb, scb;
  std::memset(&ccb, 0, sizeof(ccb));
  std::memset(&scb, 0, sizeof(scb));
  ccb.on_data_chunk_recv_callback = rate_on_chunk;
  ccb.on_stream_close_callback = rate_on_close;
  scb.on_request_recv_callback = rate_on_request;
  RateClient cli;
  RateServer srv;
  Pair pair(version, ccb, scb, &cli, &srv);
  size_t submitted = 0;
  while (cli.completed < total) {
    while (cli.outstanding < open && submitted < total) {
      const int rv = quilex_submit_request(pair.client.session, 3,
                                           (*g_req)[submitted % kVariants].get(), nullptr,
                                           nullptr);
      if (rv != 0) die("quilex_submit_request", rv);
      ++submitted;
      ++cli.outstanding;
    }
    if (pair.pump_once() == 0) die("request exchange stalled", 0);
  }
  benchmark::DoNotOptimize(cli.sum);
}

void BM_rate(benchmark::State &state, uint16_t version) {
  for (auto _ : state) run_requests(version, g_requests, kRateOpen);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * g_requests));
}

// The header blocks of one version, laid out as the library sends them:
// names lower-cased and sorted, SPDY/2 names for SPDY/2, 16-bit lengths on
// SPDY/2 and 32-bit ones on SPDY/3.
struct Blocks {
  std::vector<std::vector<uint8_t>> req, resp;
};

std::vector<uint8_t> layout(const char **nv, uint16_t version) {
  char **copy = quilex_frame_nv_norm_copy(nv);
  if (!copy) die("quilex_frame_nv_norm_copy", 0);
  if (version == 2) {
    quilex_frame_nv_3to2(copy);
    quilex_frame_nv_sort(copy);
  }
  const size_t len_size = version == 2 ? 2 : 4;
  std::vector<uint8_t> out(quilex_frame_count_nv_space(copy, len_size));
  const ssize_t n = quilex_frame_pack_nv(out.data(), copy, len_size);
  if (n < 0) die("quilex_frame_pack_nv", n);
  out.resize(static_cast<size_t>(n));
  quilex_frame_nv_del(copy);
  return out;
}

Blocks &blocks(uint16_t version) {
  static std::map<uint16_t, Blocks> all;
  Blocks &b = all[version];
  if (b.req.empty()) {
    for (size_t i = 0; i < kVariants; ++i) {
      b.req.push_back(layout((*g_req)[i].get(), version));
      b.resp.push_back(layout((*g_resp)[i].get(), version));
    }
  }
  return b;
}

uint16_t framing(uint16_t proto) { return proto == QUILEX_PROTO_SPDY2 ? 2 : 3; }

void deflater_init(z_stream *z, int level, uint16_t version) {
  std::memset(z, 0, sizeof(*z));
  if (deflateInit2(z, level, Z_DEFLATED, 11, 1, Z_DEFAULT_STRATEGY) != Z_OK) die("deflateInit2", 0);
  size_t len = 0;
  const uint8_t *dict = quilex_zlib_dictionary(version, &len);
  if (deflateSetDictionary(z, dict, static_cast<uInt>(len)) != Z_OK) die("deflateSetDictionary", 0);
}

void inflater_init(z_stream *z) {
  std::memset(z, 0, sizeof(*z));
  if (inflateInit(z) != Z_OK) die("inflateInit", 0);
}

// Compresses one block with a sync flush into out; returns its length.
size_t deflate_block(z_stream *z, const std::vector<uint8_t> &in, std::vector<uint8_t> &out) {
  z->next_in = const_cast<Bytef *>(in.data());
  z->avail_in = static_cast<uInt>(in.size());
  z->next_out = out.data();
  z->avail_out = static_cast<uInt>(out.size());
  if (deflate(z, Z_SYNC_FLUSH) != Z_OK || z->avail_in != 0) die("deflate", 0);
  return out.size() - z->avail_out;
}

void inflate_block(z_stream *z, uint16_t version, const uint8_t *in, size_t len,
                   std::vector<uint8_t> &out) {
  z->next_in = const_cast<Bytef *>(in);
  z->avail_in = static_cast<uInt>(len);
  z->next_out = out.data();
  z->avail_out = static_cast<uInt>(out.size());
  int rv = inflate(z, Z_NO_FLUSH);
  if (rv == Z_NEED_DICT) {
    size_t dlen = 0;
    const uint8_t *dict = quilex_zlib_dictionary(version, &dlen);
    if (inflateSetDictionary(z, dict, static_cast<uInt>(dlen)) != Z_OK) die("dict", 0);
    rv = inflate(z, Z_NO_FLUSH);
  }
  if (rv != Z_OK || z->avail_in != 0) die("inflate", rv);
  benchmark::DoNotOptimize(out.data());
}

void BM_rate_floor(benchmark::State &state, uint16_t proto) {
  const uint16_t version = framing(proto);
  Blocks &b = blocks(version);
  std::vector<uint8_t> wire(8192), out(8192);
  for (auto _ : state) {
    z_stream cdef, sinf, sdef, cinf;
    deflater_init(&cdef, 0, version);
    deflater_init(&sdef, 9, version);
    inflater_init(&sinf);
    inflater_init(&cinf);
    for (size_t i = 0; i < g_requests; ++i) {
      size_t n = deflate_block(&cdef, b.req[i % kVariants], wire);
      inflate_block(&sinf, version, wire.data(), n, out);
      n = deflate_block(&sdef, b.resp[i % kVariants], wire);
      inflate_block(&cinf, version, wire.data(), n, out);
    }
    deflateEnd(&cdef);
    deflateEnd(&sdef);
    inflateEnd(&sinf);
    inflateEnd(&cinf);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * g_requests));
}

// --- Many streams --------------------------------------------------------

void BM_streams_req(benchmark::State &state, size_t open) {
  // At least two full waves, so the open count is reached and held.
  const size_t total = std::max(g_requests, 2 * open);
  for (auto _ : state) run_requests(QUILEX_PROTO_SPDY3_1, total, open);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * total));
}

struct DataServer {
  bool go = false;
  size_t frames_per_stream = 0;
  std::vector<int32_t> streams;
  std::map<int32_t, size_t> left;  // frames still to send, by stream
};

struct DataClient {
  size_t closed = 0;
  uint64_t sum = 0;
};

ssize_t data_read(quilex_session *, int32_t stream_id, uint8_t *buf, size_t length, int *eof,
                  quilex_data_source *source, void *user_data) {
  auto *app = static_cast<DataServer *>(static_cast<Side *>(user_data)->app);
  if (!app->go) return QUILEX_ERR_DEFERRED;
  // The frames still due live in the provider's own copy, after the first
  // call looked them up.
  if (source->ptr == nullptr) source->ptr = &app->left[stream_id];
  size_t *left = static_cast<size_t *>(source->ptr);
  const size_t n = std::min(length, kDataFrameLen);
  std::memcpy(buf, g_source, n);
  if (--*left == 0) *eof = 1;
  return static_cast<ssize_t>(n);
}

void data_on_request(quilex_session *session, int32_t stream_id, void *user_data) {
  auto *app = static_cast<DataServer *>(static_cast<Side *>(user_data)->app);
  app->streams.push_back(stream_id);
  app->left[stream_id] = app->frames_per_stream;
  quilex_data_provider prd;
  prd.source.ptr = nullptr;
  prd.read_callback = data_read;
  const int rv = quilex_submit_response(session, stream_id, kBulkResponse, &prd);
  if (rv != 0) die("quilex_submit_response", rv);
}

void data_on_chunk(quilex_session *, uint8_t, int32_t, const uint8_t *data, size_t len,
                   void *user_data) {
  static_cast<DataClient *>(static_cast<Side *>(user_data)->app)->sum += touch(data, len);
}

void data_on_close(quilex_session *, int32_t, uint32_t, void *user_data) {
  ++static_cast<DataClient *>(static_cast<Side *>(user_data)->app)->closed;
}

void BM_streams_data(benchmark::State &state, size_t open) {
  quilex_session_callbacks ccb, scb;
  std::memset(&ccb, 0, sizeof(ccb));
  std::memset(&scb, 0, sizeof(scb));
  ccb.on_data_chunk_recv_callback = data_on_chunk;
  ccb.on_stream_close_callback = data_on_close;
  scb.on_request_recv_callback = data_on_request;
  const size_t per_stream = std::max<size_t>(1, g_data_frames / open);
  const size_t frames = per_stream * open;
  for (auto _ : state) {
    state.PauseTiming();
    DataServer srv;
    DataClient cli;
    srv.frames_per_stream = per_stream;
    auto pair = std::make_unique<Pair>(QUILEX_PROTO_SPDY3_1, ccb, scb, &cli, &srv);
    for (size_t i = 0; i < open; ++i) {
      const int rv =
          quilex_submit_request(pair->client.session, 3, (*g_req)[i % kVariants].get(),
                                nullptr, nullptr);
      if (rv != 0) die("quilex_submit_request", rv);
    }
    pair->pump();
    if (srv.streams.size() != open) die("streams opened", static_cast<long>(srv.streams.size()));
    state.ResumeTiming();
    srv.go = true;
    for (int32_t id : srv.streams) {
      const int rv = quilex_session_resume_data(pair->server.session, id);
      if (rv != 0) die("quilex_session_resume_data", rv);
    }
    while (cli.closed < open) {
      if (pair->pump_once() == 0) die("data exchange stalled", 0);
    }
    benchmark::DoNotOptimize(cli.sum);
    state.PauseTiming();
    pair.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * frames));
}

// --- Summary -------------------------------------------------------------

// CPU time per item (the median when there are repetitions).
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      const std::string name = run.run_name.function_name;
      auto it = run.counters.find("items_per_second");
      auto bt = run.counters.find("bytes_per_second");
      double per = 0;
      // Seconds per item, from the rate Google Benchmark derived.
      if (it != run.counters.end() && it->second.value > 0) per = 1.0 / it->second.value;
      if (bt != run.counters.end() && bt->second.value > 0) per = 1.0 / bt->second.value;
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "median") {
          times_[name] = per;
          medians_[name] = true;
        }
      } else if (!medians_[name]) {
        times_[name] = per;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double get(const std::string &name) const {
    auto it = times_.find(name);
    return it == times_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> times_;
  std::map<std::string, bool> medians_;
};

// One table row: printed for people and as a "ROW|" line for bench.sh.
void row(const std::string &figure, double fig, const std::string &floor, double flo,
         const char *unit, double scale, double ratio, const char *target, bool met) {
  if (fig <= 0 || flo <= 0) return;
  std::printf("%-22s %10.2f %-3s %-22s %10.2f %-3s %7.2f  %-10s %s\n", figure.c_str(),
              fig * scale, unit, floor.c_str(), flo * scale, unit, ratio, target,
              met ? "met" : "MISSED");
  std::printf("ROW|%s|%.4g %s|%s|%.4g %s|%.3f|%s|%s\n", figure.c_str(), fig * scale, unit,
              floor.c_str(), flo * scale, unit, ratio, target, met ? "met" : "missed");
}

}  // namespace

int main(int argc, char **argv) {
  long fixed_iterations = 0;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const char *a = argv[i];
    if (std::strncmp(a, "--fixed_iterations=", 19) == 0) {
      fixed_iterations = std::strtol(a + 19, nullptr, 10);
    } else if (std::strcmp(a, "--full") == 0) {
      g_requests = 100000;
      g_data_frames = 1000000;
    } else if (std::strncmp(a, "--requests=", 11) == 0) {
      g_requests = std::strtoul(a + 11, nullptr, 10);
    } else if (std::strncmp(a, "--bulk_mib=", 11) == 0) {
      g_bulk_bytes = std::strtoull(a + 11, nullptr, 10) << 20;
    } else if (std::strncmp(a, "--client_window=", 16) == 0) {
      Pair::client_window = static_cast<uint32_t>(std::strtoul(a + 16, nullptr, 10));
    } else if (std::strncmp(a, "--frames=", 9) == 0) {
      g_data_frames = std::strtoul(a + 9, nullptr, 10);
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  if (g_requests == 0 || g_bulk_bytes == 0 || g_data_frames == 0) die("sizes", 0);

  g_source = static_cast<uint8_t *>(std::malloc(kSourceLen));
  for (size_t i = 0; i < kSourceLen; ++i) g_source[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
  for (size_t i = 0; i < kBodyLen; ++i) g_body[i] = static_cast<uint8_t>('a' + i % 26);
  g_req = new std::vector<Headers>;
  g_resp = new std::vector<Headers>;
  for (size_t i = 0; i < kVariants; ++i) {
    g_req->push_back(make_request(i));
    g_resp->push_back(make_response(i));
  }
  const uint16_t protos[] = {QUILEX_PROTO_SPDY2, QUILEX_PROTO_SPDY3, QUILEX_PROTO_SPDY3_1};
  const char *proto_names[] = {"spdy2", "spdy3", "spdy3.1"};
  for (uint16_t p : protos) blocks(framing(p));
  const size_t opens[] = {1, 100, 10000};

  std::vector<benchmark::internal::Benchmark *> all;
  all.push_back(benchmark::RegisterBenchmark("bulk/spdy3.1", BM_bulk, 0, 0));
  all.push_back(benchmark::RegisterBenchmark("bulk_16k/spdy3.1", BM_bulk, 16384, 0));
  all.push_back(benchmark::RegisterBenchmark("bulk_gather/spdy3.1", BM_bulk, 0, 65536));
  all.push_back(benchmark::RegisterBenchmark("bulk_writer/spdy3.1", BM_bulk_writer, 0));
  all.push_back(benchmark::RegisterBenchmark("bulk_writer_64k/spdy3.1", BM_bulk_writer, 65536));
  all.push_back(benchmark::RegisterBenchmark("bulk_floor", BM_bulk_floor));
  all.push_back(benchmark::RegisterBenchmark("bulk_floor_one", BM_bulk_floor_one));
  all.push_back(benchmark::RegisterBenchmark("bulk_floor_touch", BM_bulk_floor_touch));
  for (size_t k = 0; k < 3; ++k) {
    all.push_back(benchmark::RegisterBenchmark((std::string("rate/") + proto_names[k]).c_str(),
                                               BM_rate, protos[k]));
    all.push_back(benchmark::RegisterBenchmark(
        (std::string("rate_floor/") + proto_names[k]).c_str(), BM_rate_floor, protos[k]));
  }
  for (size_t n : opens) {
    all.push_back(benchmark::RegisterBenchmark(("streams_req/" + std::to_string(n)).c_str(),
                                               BM_streams_req, n));
  }
  for (size_t n : opens) {
    all.push_back(benchmark::RegisterBenchmark(("streams_data/" + std::to_string(n)).c_str(),
                                               BM_streams_data, n));
  }
  for (auto *b : all) {
    b->Unit(benchmark::kMillisecond);
    if (fixed_iterations > 0) {
      b->Iterations(fixed_iterations);
    } else {
      b->Repetitions(3)->ReportAggregatesOnly(true)->MinTime(0.2);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);

  std::printf("\n%-22s %14s %-22s %14s %7s  %-10s %s\n", "figure", "value", "floor", "value",
              "ratio", "target", "");
  {
    // Seconds per byte: report MB/s; the ratio is throughput over floor's.
    const double fig = rep.get("bulk/spdy3.1");
    const double flo = rep.get("bulk_floor");
    if (fig > 0 && flo > 0) {
      row("bulk/spdy3.1 MB/s", 1e-6 / fig, "2x memcpy 4KiB MB/s", 1e-6 / flo, "", 1, flo / fig,
          ">=0.6", flo / fig >= 0.6);
    }
    // The same exchange with 16 KiB DATA frames, and with gathered output
    // (64 KiB per send call), against the same floor.
    for (const char *variant : {"bulk_16k/spdy3.1", "bulk_gather/spdy3.1"}) {
      const double v = rep.get(variant);
      if (v > 0 && flo > 0) {
        row(std::string(variant) + " MB/s", 1e-6 / v, "2x memcpy 4KiB MB/s", 1e-6 / flo, "", 1,
            flo / v, ">=0.6", flo / v >= 0.6);
      }
    }
    // Bodies the application writes itself: against one memcpy pass, and
    // against the default path of the same run.
    const double one = rep.get("bulk_floor_one");
    for (const char *variant : {"bulk_writer/spdy3.1", "bulk_writer_64k/spdy3.1"}) {
      const double v = rep.get(variant);
      if (v > 0 && one > 0) {
        row(std::string(variant) + " MB/s", 1e-6 / v, "1x memcpy 4KiB MB/s", 1e-6 / one, "", 1,
            one / v, ">=0.8", one / v >= 0.8);
      }
      if (v > 0 && fig > 0) {
        row(std::string(variant) + " MB/s", 1e-6 / v, "bulk/spdy3.1 MB/s", 1e-6 / fig, "", 1,
            fig / v, ">=1.5", fig / v >= 1.5);
      }
    }
    const double flt = rep.get("bulk_floor_touch");
    if (fig > 0 && flt > 0) {
      row("bulk/spdy3.1 MB/s", 1e-6 / fig, "floor+read MB/s (info)", 1e-6 / flt, "", 1,
          flt / fig, "-", true);
    }
  }
  for (size_t k = 0; k < 3; ++k) {
    const std::string f = std::string("rate/") + proto_names[k];
    const std::string z = std::string("rate_floor/") + proto_names[k];
    const double fig = rep.get(f);
    const double flo = rep.get(z);
    if (fig > 0 && flo > 0) {
      // SPDY/2 translates every header name twice more than SPDY/3.
      const double target = protos[k] == QUILEX_PROTO_SPDY2 ? 1.4 : 1.3;
      row(f + " us/req", fig, "zlib headers us/req", flo, "", 1e6, fig / flo,
          target == 1.4 ? "<=1.4x" : "<=1.3x", fig / flo <= target);
    }
  }
  for (const char *kind : {"streams_req/", "streams_data/"}) {
    const double base = rep.get(std::string(kind) + "1");
    for (size_t n : {size_t{100}, size_t{10000}}) {
      const std::string f = kind + std::to_string(n);
      const double fig = rep.get(f);
      if (fig > 0 && base > 0) {
        row(f + " ns/item", fig, std::string(kind) + "1 ns/item", base, "", 1e9, fig / base,
            n == 10000 ? "<=1.5x" : "-", n == 10000 ? fig / base <= 1.5 : true);
      }
    }
  }
  benchmark::Shutdown();
  return 0;
}
