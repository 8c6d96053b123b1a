// SPDX-License-Identifier: MIT
#include "progs_window.h"

#include <algorithm>
#include <vector>

namespace progs {
namespace {

constexpr uint32_t kDefaultWindow = 65536;  // what SPDY/3 starts every window at
constexpr uint32_t kLargestWindow = 0x7fffffff;

}  // namespace

ReceiveWindows::ReceiveWindows(uint32_t forced, WindowLimits limits)
    : forced_(forced), limits_(limits) {
  if (forced_ != 0) {
    limits_.stream_initial = limits_.stream_max = forced_;
    limits_.connection_initial = limits_.connection_max = forced_;
  }
}

int ReceiveWindows::start(quilex_session *session, uint16_t version,
                          bool server, double now,
                          const quilex_settings_entry *extra, size_t nextra) {
  session_ = session;
  version_ = version;
  server_ = server;
  std::vector<quilex_settings_entry> iv(extra, extra + nextra);
  quilex_settings_entry w;
  w.settings_id = QUILEX_SETTINGS_INITIAL_WINDOW_SIZE;
  w.flags = QUILEX_ID_FLAG_SETTINGS_NONE;
  w.value = version == QUILEX_PROTO_SPDY2 ? kLargestWindow : limits_.stream_initial;
  iv.push_back(w);
  int rv = quilex_submit_settings(session, QUILEX_FLAG_SETTINGS_NONE, iv.data(), iv.size());
  if (rv != 0 || version == QUILEX_PROTO_SPDY2) return rv;
  const int on = 1;
  rv = quilex_session_set_option(session, QUILEX_OPT_MANUAL_WINDOW_UPDATE, &on,
                                 sizeof on);
  if (rv != 0) return rv;
  if (version == QUILEX_PROTO_SPDY3_1) {
    conn_.window = kDefaultWindow;
    uint32_t want = std::max(limits_.connection_initial, kDefaultWindow);
    if (want > kDefaultWindow) {
      rv = quilex_submit_window_update(session, 0,
                                       static_cast<int32_t>(want - kDefaultWindow));
      if (rv != 0) return rv;
      conn_.window = want;
    }
    conn_.granted = conn_.window;
  }
  if (forced_ == 0) probe(now);
  return 0;
}

void ReceiveWindows::probe(double) {
  if (ping_sent_ >= 0 || session_ == nullptr) return;
  if (quilex_submit_ping(session_) == 0) ping_sent_ = 0;  // time set when written
}

void ReceiveWindows::ping_sent(uint32_t unique_id, double now) {
  // Our own PINGs have this endpoint's parity: odd for a client.
  if ((unique_id % 2 == 1) == server_ || ping_sent_ != 0) return;
  ping_id_ = unique_id;
  ping_sent_ = now;
}

void ReceiveWindows::ping_received(uint32_t unique_id, double now) {
  if (unique_id != ping_id_ || ping_sent_ <= 0) return;
  // The latest sample, not the smallest: an answer that waited behind our
  // DATA in the peer's buffers shows the round trip the flow really sees.
  rtt_ = now - ping_sent_;
  ping_sent_ = -1;
  ping_id_ = 0;
}

uint32_t ReceiveWindows::stream_window(int32_t stream_id) const {
  auto it = streams_.find(stream_id);
  return it != streams_.end() ? it->second.window : limits_.stream_initial;
}

// The credit of one WINDOW_UPDATE follows the largest piece of DATA seen,
// rounded down to a power of two: with frames of a power-of-two size, every
// update then releases whole frames, or parts of one that end on its end.
void ReceiveWindows::note_piece(Window &w, size_t n) {
  if (n <= w.piece) return;
  uint32_t p = 1;
  while (p <= kLargestWindow / 2 && uint64_t{p} * 2 <= n) p *= 2;
  w.piece = std::max(w.piece, p);
}

// Counts n used bytes on w; once half the window is used (or, before the
// first acknowledgment, SPDY's default window of 64 KiB), acknowledges them.
int ReceiveWindows::use(Window &w, int32_t stream_id, size_t n, uint32_t max,
                        double now) {
  if (w.since < 0) w.since = now;
  note_piece(w, n);
  uint64_t unacked = static_cast<uint64_t>(w.unacked) + n;
  w.unacked = static_cast<uint32_t>(std::min<uint64_t>(unacked, kLargestWindow));
  if (w.unacked < w.window / 2 && (w.acked || w.unacked < kDefaultWindow)) return 0;
  return acknowledge(w, stream_id, max, now);
}

// Sends delta bytes of credit (for a stream of known length, no more than
// its body needs), in pieces of w.piece where that applies, the first one
// filling w.granted up to a multiple of the piece; *sent says how much
// went.  That is at most one WINDOW_UPDATE per DATA frame received, plus
// the growth.  Only the first piece
// can be refused (a closed stream): the session takes the rest as well.
int ReceiveWindows::send_credit(Window &w, int32_t stream_id, uint64_t delta,
                                uint64_t *sent) {
  *sent = 0;
  delta = std::min<uint64_t>(delta, kLargestWindow);
  if (stream_id != 0 && w.known) {
    delta = std::min(delta, w.length > w.granted ? w.length - w.granted : 0);
  }
  uint64_t piece = stream_id == 0 || w.known ? std::min<uint64_t>(w.piece, w.window / 4) : 0;
  if (piece == 0) {
    // No DATA seen yet, or a stream of unknown length: the credit goes whole.
    if (delta == 0) return 0;
    int rv = quilex_submit_window_update(session_, stream_id, static_cast<int32_t>(delta));
    if (rv != 0) return rv;
    w.granted += delta;
    *sent = delta;
    return 0;
  }
  uint64_t left = delta;
  while (left > 0) {
    // The first piece fills up to the next multiple.
    uint64_t n = std::min(left, piece - w.granted % piece);
    int rv = quilex_submit_window_update(session_, stream_id, static_cast<int32_t>(n));
    if (rv != 0) return rv;
    w.granted += n;
    *sent += n;
    left -= n;
  }
  return 0;
}

// Acknowledges w's used bytes, doubling the window when its last half came
// in under one round trip: then the window, not the link, was the limit.
int ReceiveWindows::acknowledge(Window &w, int32_t stream_id, uint32_t max,
                                double now) {
  uint32_t grown = w.window;
  if (forced_ == 0 && rtt_ > 0 && now - w.since < rtt_ && w.window < max) {
    grown = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{w.window} * 2, max));
  }
  uint64_t delta = uint64_t{w.unacked} + (grown - w.window);
  uint64_t sent = 0;
  int rv = send_credit(w, stream_id, delta, &sent);
  if (rv != 0) return rv < QUILEX_ERR_FATAL ? rv : 0;  // a closed stream needs none
  uint32_t before = w.window;
  w.window = grown;
  // What was not sent, to end on a whole piece, waits for the next update.
  w.unacked = static_cast<uint32_t>(delta - sent);
  w.since = now;
  w.acked = true;
  if (grown != before) {
    if (on_grow) on_grow(stream_id, before, grown);
    // Measure again: the round trip may have changed since the last sample.
    probe(now);
  }
  return 0;
}

int ReceiveWindows::grow_connection(uint32_t at_least, double now) {
  if (version_ != QUILEX_PROTO_SPDY3_1 || conn_.window >= at_least) return 0;
  uint32_t target = std::min(at_least, std::max(limits_.connection_max, conn_.window));
  if (target <= conn_.window) return 0;
  // Growth keeps to whole pieces: the window sizes are powers of two.
  uint64_t sent = 0;
  int rv = send_credit(conn_, 0, target - conn_.window, &sent);
  if (rv != 0) return rv;
  target = conn_.window + static_cast<uint32_t>(sent);
  if (target <= conn_.window) return 0;
  uint32_t before = conn_.window;
  conn_.window = target;
  if (on_grow) on_grow(0, before, target);
  (void)now;
  return 0;
}

int ReceiveWindows::received(double now) {
  if (version_ != QUILEX_PROTO_SPDY3_1 || session_ == nullptr) return 0;
  // The session counts every DATA byte it has not seen acknowledged.
  int64_t counted = quilex_session_get_recv_data_length(session_);
  int64_t free = counted - static_cast<int64_t>(std::min<uint64_t>(held_, INT32_MAX));
  if (conn_.since < 0) conn_.since = now;
  conn_.unacked = free > 0 ? static_cast<uint32_t>(free) : 0;
  if (conn_.unacked < conn_.window / 2) return 0;
  return acknowledge(conn_, 0, std::max(limits_.connection_max, conn_.window), now);
}

int ReceiveWindows::consumed(int32_t stream_id, size_t n, double now) {
  if (held_ > 0) {
    // Held bytes also kept the connection window shut.
    held_ -= std::min<uint64_t>(held_, n);
    int rv = received(now);
    if (rv != 0) return rv;
  }
  if (!flow_control() || n == 0) return 0;
  Window &w = stream(stream_id);
  note_piece(conn_, n);
  uint32_t before = w.window;
  int rv = use(w, stream_id, n, limits_.stream_max, now);
  if (rv != 0 || w.window == before) return rv;
  // A stream window the connection window cannot carry is no use.
  uint64_t want = uint64_t{w.window} * 3 / 2;
  return grow_connection(static_cast<uint32_t>(std::min<uint64_t>(want, kLargestWindow)), now);
}

void ReceiveWindows::stream_closed(int32_t stream_id) { streams_.erase(stream_id); }

ReceiveWindows::Window &ReceiveWindows::stream(int32_t stream_id) {
  auto [it, fresh] = streams_.try_emplace(stream_id);
  if (fresh) it->second.window = it->second.granted = limits_.stream_initial;
  return it->second;
}

void ReceiveWindows::expect(int32_t stream_id, uint64_t length) {
  if (!flow_control()) return;
  Window &w = stream(stream_id);
  w.length = length;
  w.known = true;
}

}  // namespace progs
