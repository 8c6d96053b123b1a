// SPDX-License-Identifier: MIT
#include "stats.h"

#include "progs_util.h"

#include <cstdio>

namespace qserver {

// Sorts one worker's live counters into classes and turns them into figures that can be summed and
// printed. request_done files a finished request under its protocol, status class and latency
// bucket; snapshot copies the atomics into plain integers, which add sums and line compares with
// an earlier copy. The error loops run to kCount, so a new error kind needs a name in this switch.
const char *error_kind_name(ErrorKind k) {
  switch (k) {
    case ErrorKind::kProtocol: return "protocol";
    case ErrorKind::kTls: return "tls";
    case ErrorKind::kTimeout: return "timeout";
    case ErrorKind::kRefused: return "refused";
    case ErrorKind::kReset: return "reset";
    case ErrorKind::kAccept: return "accept";
    case ErrorKind::kEvicted: return "evicted";
    case ErrorKind::kCount: break;
  }
  return "?";
}

void StatsSnapshot::add(const StatsSnapshot &o) {
  conns_open += o.conns_open;
  accepted += o.accepted;
  streams_open += o.streams_open;
  requests += o.requests;
  bytes_in += o.bytes_in;
  bytes_out += o.bytes_out;
  for (int i = 0; i < static_cast<int>(ErrorKind::kCount); ++i) errors[i] += o.errors[i];
}

// Open connections and streams are printed as they stand, the rest as growth since before. That
// must be the earlier snapshot, as the unsigned differences would wrap. Requests going from 300 to
// 500 in 2 seconds print as 100.0 req/s.
std::string StatsSnapshot::line(const StatsSnapshot &before, double seconds) const {
  if (seconds <= 0) seconds = 1;
  char buf[256];
  snprintf(buf, sizeof buf,
           "conns %llu (+%llu) streams %llu req/s %.1f in %s/s out %s/s errors",
           static_cast<unsigned long long>(conns_open),
           static_cast<unsigned long long>(accepted - before.accepted),
           static_cast<unsigned long long>(streams_open),
           static_cast<double>(requests - before.requests) / seconds,
           progs::human_bytes(static_cast<double>(bytes_in - before.bytes_in) / seconds).c_str(),
           progs::human_bytes(static_cast<double>(bytes_out - before.bytes_out) / seconds).c_str());
  std::string out(buf);
  for (int i = 0; i < static_cast<int>(ErrorKind::kCount); ++i) {
    out += " ";
    out += error_kind_name(static_cast<ErrorKind>(i));
    out += '=';
    out += std::to_string(errors[i] - before.errors[i]);
  }
  return out;
}

ProtoIndex proto_index(std::string_view proto) {
  for (size_t i = 0; i < std::size(kProtoLabels); ++i) {
    if (proto == kProtoLabels[i]) return static_cast<ProtoIndex>(i);
  }
  return ProtoIndex::kHttp11;
}

void WorkerStats::request_done(std::string_view proto, int status, double seconds) {
  RequestCounters &rc = by_proto[static_cast<int>(proto_index(proto))];
  // 404 gives class 4; 0 or 600 gives class 0, so the index stays inside by_class.
  int cls = status >= 100 && status < 600 ? status / 100 : 0;
  progs::bump(rc.by_class[cls]);
  if (seconds < 0) seconds = 0;
  // Bounds are inclusive: 0.001 s stops at index 1, while 12 s passes them all and lands in the
  // extra last slot.
  size_t b = 0;
  while (b < kLatencyBuckets && seconds > kLatencyBounds[b]) ++b;
  progs::bump(rc.latency[b]);
  progs::bump(rc.latency_us_sum, static_cast<uint64_t>(seconds * 1e6));
}

StatsSnapshot WorkerStats::snapshot() const {
  StatsSnapshot s;
  // Each counter is loaded on its own, so the copy is not of one instant.
  auto r = [](const std::atomic<uint64_t> &c) { return c.load(std::memory_order_relaxed); };
  s.conns_open = r(conns_open);
  s.accepted = r(accepted);
  s.streams_open = r(streams_open);
  s.requests = r(requests);
  s.bytes_in = r(bytes_in);
  s.bytes_out = r(bytes_out);
  for (int i = 0; i < static_cast<int>(ErrorKind::kCount); ++i) s.errors[i] = r(errors[i]);
  return s;
}

}  // namespace qserver
