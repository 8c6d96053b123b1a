// SPDX-License-Identifier: MIT
// Counters of one worker, written by its thread and read by the thread that
// prints --stats lines; relaxed atomics are enough for figures.
#ifndef QUILEX_SERVER_STATS_H
#define QUILEX_SERVER_STATS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

namespace qserver {

enum class ErrorKind {
  kProtocol,    // malformed SPDY or HTTP/1.1 input
  kTls,         // handshake failures, no common protocol
  kTimeout,     // idle, frame, handshake or request-head deadline
  kRefused,     // over --max-connections
  kReset,       // streams reset by either side
  kAccept,      // accept() failures (descriptors exhausted)
  kEvicted,     // closed at the connection cap to make room for new ones
  kCount
};

const char *error_kind_name(ErrorKind k);

struct StatsSnapshot {
  uint64_t conns_open = 0, accepted = 0, streams_open = 0, requests = 0;
  uint64_t bytes_in = 0, bytes_out = 0;
  uint64_t errors[static_cast<int>(ErrorKind::kCount)] = {};
  void add(const StatsSnapshot &o);
  // "conns 3 (+12) streams 5 req/s 100.0 in 1.2 MiB/s out ... errors: ..."
  std::string line(const StatsSnapshot &before, double seconds) const;
};

// The protocols requests are counted under, in the order of their labels.
enum class ProtoIndex { kSpdy2, kSpdy3, kSpdy31, kHttp11, kHttp10, kCount };
inline constexpr const char *kProtoLabels[] = {"spdy/2", "spdy/3", "spdy/3.1", "http/1.1",
                                               "http/1.0"};
static_assert(std::size(kProtoLabels) == static_cast<size_t>(ProtoIndex::kCount));
// "spdy/3.1" and the like; anything unknown is counted as http/1.1.
ProtoIndex proto_index(std::string_view proto);

// Status classes: none (reset before a response), 1xx .. 5xx.
inline constexpr int kStatusClasses = 6;
inline constexpr const char *kStatusClassLabels[kStatusClasses] = {"none", "1xx", "2xx",
                                                                   "3xx",  "4xx", "5xx"};
// Upper bounds of the request-latency buckets, in seconds (the last bucket,
// +Inf, is the request count).
inline constexpr double kLatencyBounds[] = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                            0.1,    0.25,  0.5,    1,     2.5,  5,     10};
inline constexpr size_t kLatencyBuckets = std::size(kLatencyBounds);

// What a request adds to the figures of its protocol.
struct RequestCounters {
  std::atomic<uint64_t> by_class[kStatusClasses] = {};
  // Requests no longer than each bound (not cumulative here; summed into
  // the exposition's cumulative buckets when scraped).
  std::atomic<uint64_t> latency[kLatencyBuckets + 1] = {};
  std::atomic<uint64_t> latency_us_sum{0};
};

struct WorkerStats {
  std::atomic<uint64_t> conns_open{0}, accepted{0}, streams_open{0}, requests{0};
  std::atomic<uint64_t> bytes_in{0}, bytes_out{0};
  std::atomic<uint64_t> errors[static_cast<int>(ErrorKind::kCount)] = {};
  std::atomic<uint64_t> tls_handshakes{0}, tls_resumed{0}, goaways_sent{0}, goaways_received{0};
  std::atomic<uint64_t> refused_streams{0};
  RequestCounters by_proto[static_cast<int>(ProtoIndex::kCount)];

  // The worker's own thread alone writes these counters (progs::bump for
  // the ones only it ever changes); scrapes and --stats read them from
  // another thread.

  // One finished request: its protocol, status (0: none sent) and time.
  void request_done(std::string_view proto, int status, double seconds);

  void error(ErrorKind k) { errors[static_cast<int>(k)].fetch_add(1, std::memory_order_relaxed); }
  static void inc(std::atomic<uint64_t> &c, uint64_t n = 1) {
    c.fetch_add(n, std::memory_order_relaxed);
  }
  static void dec(std::atomic<uint64_t> &c, uint64_t n = 1) {
    c.fetch_sub(n, std::memory_order_relaxed);
  }
  StatsSnapshot snapshot() const;
};

}  // namespace qserver

#endif  // QUILEX_SERVER_STATS_H
