// SPDX-License-Identifier: MIT
// Counters of one worker, written by its thread and read by the thread that
// prints --stats lines; relaxed atomics are enough for figures.
#ifndef QUILEX_SERVER_STATS_H
#define QUILEX_SERVER_STATS_H

#include <atomic>
#include <cstdint>
#include <string>

namespace qserver {

enum class ErrorKind {
  kProtocol,    // malformed SPDY or HTTP/1.1 input
  kTls,         // handshake failures, no common protocol
  kTimeout,     // idle, frame, handshake or request-head deadline
  kRefused,     // over --max-connections
  kReset,       // streams reset by either side
  kAccept,      // accept() failures (descriptors exhausted)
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

struct WorkerStats {
  std::atomic<uint64_t> conns_open{0}, accepted{0}, streams_open{0}, requests{0};
  std::atomic<uint64_t> bytes_in{0}, bytes_out{0};
  std::atomic<uint64_t> errors[static_cast<int>(ErrorKind::kCount)] = {};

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
