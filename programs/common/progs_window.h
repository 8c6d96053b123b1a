// SPDX-License-Identifier: MIT
// Receive windows that start modest and grow with measured need.
//
// A large fixed receive window costs memory at a slow reader and trips
// flow-control bugs in some deployed servers; a small one caps throughput at
// window / round-trip time.  So a session starts with modest windows and
// the application acknowledges DATA itself (QUILEX_OPT_MANUAL_WINDOW_UPDATE):
// each time half a window has been used it sends a WINDOW_UPDATE, and when
// that half took less than one round trip (a whole window in less than about
// two, so the window and not the link limits the peer) the same frame also
// doubles the window, up to a ceiling.  The round trip is measured with
// PINGs.  A forced size (--window) disables growth.
//
// Credit for the connection, and for a stream whose length is known
// (expect()), goes in WINDOW_UPDATEs no larger than the DATA frames the
// peer sends (the largest piece of one seen, as a power of two, at most a
// quarter of the window), the first of them filling up to a multiple of
// that piece: a sender whose queued frames are released by each update
// then moves one whole frame per update.  Netty 4.1's SPDY session handler
// needs this: a frame its application writes while one update is releasing
// several queued frames goes out ahead of them (see interop/README.md).  A
// stream's credit stops at its body's end.  A stream of unknown length gets
// its credit in one update: spdy-transport answers every update that
// reaches it after a stream's last DATA with RST_STREAM, which can overtake
// that stream's FIN.  The first 64 KiB of a stream are acknowledged at
// once, whatever its window: a peer that started sending before it read
// our SETTINGS may wait for an update to go on.
//
// SPDY/2 has no flow control: the largest window is announced (peers that
// keep send windows there anyway would otherwise stall) and nothing else is
// done.  SPDY/3 has stream windows only; SPDY/3.1 adds the connection
// window, which is kept at least 1.5 times the largest stream window.
#ifndef QUILEX_PROGS_WINDOW_H
#define QUILEX_PROGS_WINDOW_H

#include <quilex/quilex.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>

namespace progs {

struct WindowLimits {
  uint32_t stream_initial = 1u << 20;
  uint32_t connection_initial = 4u << 20;
  uint32_t stream_max = 16u << 20;
  uint32_t connection_max = 64u << 20;
};

class ReceiveWindows {
 public:
  // forced: one fixed size for stream and connection windows; 0 autotunes
  // within limits.
  explicit ReceiveWindows(uint32_t forced = 0, WindowLimits limits = {});

  // Right after the session is created: puts it in manual window update
  // mode (SPDY/3 and 3.1) and queues SETTINGS INITIAL_WINDOW_SIZE, on
  // SPDY/3.1 the connection window's widening, and a PING.
  // 0 or the library's error.
  // extra: further SETTINGS entries to announce in the same frame.
  int start(quilex_session *session, uint16_t version, bool server,
            double now, const quilex_settings_entry *extra = nullptr,
            size_t nextra = 0);

  // A PING was written / an echo arrived: PINGs with this endpoint's
  // parity give round-trip samples.
  void ping_sent(uint32_t unique_id, double now);
  void ping_received(uint32_t unique_id, double now);

  // The connection window is acknowledged for every DATA byte the session
  // counted, whatever its stream, including DATA it dropped for a stream
  // already closed (which reaches no callback), less the bytes held(): an
  // owner whose streams may hold bytes back only by their own windows
  // (quilex-get) holds nothing here, one that must bound what all streams
  // hold together (quilex-server) reports them.  Call it from the DATA
  // callbacks (consumed() calls it when held bytes were used).
  int received(double now);
  // n DATA bytes were handed to a stream's owner, which will report them
  // with consumed(); until then they keep the connection window shut too.
  void held(size_t n) { held_ += n; }
  // Bytes held() and not yet consumed().
  uint64_t held_bytes() const { return held_; }

  // n bytes of the stream's DATA have been used (written out, hashed):
  // acknowledged on the stream's window (and no longer held(), if they
  // were).  The owner need not call this for bytes received after the
  // stream's FIN.
  int consumed(int32_t stream_id, size_t n, double now);
  void stream_closed(int32_t stream_id);
  // The stream's DATA will be length bytes in all (a response's
  // content-length).
  void expect(int32_t stream_id, uint64_t length);

  uint32_t stream_window(int32_t stream_id) const;
  uint32_t connection_window() const { return conn_.window; }
  double rtt() const { return rtt_; }
  bool flow_control() const { return session_ != nullptr && version_ >= QUILEX_PROTO_SPDY3; }

  // Called after a window grew (stream 0: the connection), for traces.
  std::function<void(int32_t stream_id, uint32_t from, uint32_t to)> on_grow;

 private:
  struct Window {
    uint32_t window = 0;
    uint32_t unacked = 0;  // used, not acknowledged yet
    double since = -1;     // start of the current half window
    uint32_t piece = 0;    // credit per WINDOW_UPDATE (0: all at once)
    uint64_t granted = 0;  // initial window plus all credit sent
    uint64_t length = 0;   // the DATA to come in all, if known
    bool known = false;    // length is known; always for the connection
    bool acked = false;    // a WINDOW_UPDATE has been sent
  };
  int use(Window &w, int32_t stream_id, size_t n, uint32_t max, double now);
  int acknowledge(Window &w, int32_t stream_id, uint32_t max, double now);
  int send_credit(Window &w, int32_t stream_id, uint64_t delta, uint64_t *sent);
  Window &stream(int32_t stream_id);
  static void note_piece(Window &w, size_t n);
  int grow_connection(uint32_t at_least, double now);
  void probe(double now);

  uint32_t forced_;
  WindowLimits limits_;
  quilex_session *session_ = nullptr;
  uint16_t version_ = 0;
  bool server_ = false;
  Window conn_;
  std::unordered_map<int32_t, Window> streams_;
  uint32_t ping_id_ = 0;
  double ping_sent_ = -1;
  double rtt_ = 0;  // latest sample; 0 until one arrives
  uint64_t held_ = 0;
};

}  // namespace progs

#endif  // QUILEX_PROGS_WINDOW_H
