// SPDX-License-Identifier: MIT
// One SPDY connection driven by libevent: a bufferevent (plain socket or
// OpenSSL) carries the bytes of one quilex session.
//
// The loop is the library's: input that arrives is handed to
// quilex_session_mem_recv, then quilex_session_send writes whatever the
// session has into the bufferevent's output.  The send callback refuses
// (QUILEX_ERR_WOULD_BLOCK) once the output holds kOutputHigh bytes, and the
// write callback resumes sending when it has drained to kOutputLow, so a
// slow reader costs at most about kOutputHigh bytes of buffer.  When the
// session wants neither to read nor to write, the connection flushes its
// output and closes.
//
// Before a session exists (a protocol that begins as HTTP/1.1 and upgrades)
// input goes to on_preface_input, and the owner writes its answers with
// write_raw, under the same output bound.  The idle timeout can count
// progress instead of bytes: whole SPDY frames (set_progress_by_frames),
// or whatever the owner reports with note_activity(), plus output the peer
// reads.
#ifndef QUILEX_PROGS_CONN_H
#define QUILEX_PROGS_CONN_H

#include <quilex/quilex.h>
#include <quilex/quilex.hpp>

#include <event2/bufferevent.h>
#include <event2/event.h>
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace progs {

// Why a connection ended, for exit statuses and messages.
enum class CloseCause {
  kNone,            // still open
  kDone,            // the session finished (or the owner closed it)
  kPeerClosed,      // the peer closed the connection
  kTimeout,         // no traffic for the idle limit
  kTransport,       // a socket error
  kTlsHandshake,    // the TLS handshake failed
  kTlsCertificate,  // ... because the peer's certificate did not verify
  kTls,             // a TLS error after the handshake
  kSession,         // the session failed (a protocol error, out of memory)
};

class Connection {
 public:
  static constexpr size_t kOutputHigh = 256 * 1024;
  static constexpr size_t kOutputLow = 64 * 1024;
  // Past this many queued outbound frames the connection stops reading, so
  // that a peer which sends PINGs (or anything else that is answered) but
  // never reads cannot make the queue grow without bound.
  static constexpr size_t kMaxQueuedFrames = 4096;

  // Takes ownership of bev (freed with the connection, closing its socket).
  // ssl is the bufferevent's SSL or nullptr for plain TCP.
  // timeout_seconds: idle limit (0: none).  linger_seconds: after a clean
  // close, how long to keep reading (and discarding) until the peer closes
  // too, so that its last frames do not turn our close into a reset.
  Connection(event_base *base, bufferevent *bev, SSL *ssl,
             int timeout_seconds, double linger_seconds);
  virtual ~Connection();
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  quilex_session *session() const { return session_; }
  SSL *ssl() const { return ssl_; }
  uint16_t version() const { return version_; }
  bool closed() const { return closed_; }
  // Words such as "connection closed by peer"
  // or "TLS handshake failed: wrong version number"; empty after a clean end.
  const std::string &close_reason() const { return close_reason_; }
  CloseCause close_cause() const { return close_cause_; }

  // Creates the session (user_data is this object) and starts reading.
  // false after calling close_now() with the reason.
  bool start_session(uint16_t version, bool server,
                     const quilex_session_callbacks &callbacks);

  // Writes what the session has; closes when it is done.  Call after
  // submitting frames from outside a library call.
  void pump();

  // Hands input that arrived before the session existed (it stays in the
  // bufferevent) to the session.
  void process_input() { handle_read(); }

  // Without a session, what waits on a plain TCP socket after libevent's
  // 4 KiB read is read in 128 KiB pieces and handed to on_preface_input,
  // as it is to a session: for an owner that speaks HTTP/1.1 throughout.
  void set_preface_read_ahead(bool on) { preface_read_ahead_ = on; }

  // Changes the idle limit (0: none), counted from now.
  void set_timeout(int seconds);

  // Reads at most bytes_per_second (libevent's token bucket); for demos and
  // for testing slow readers.
  bool limit_read_rate(size_t bytes_per_second);

  // Flushes what is already in the output, then closes.
  void close_after_flush(const std::string &reason,
                         CloseCause cause = CloseCause::kDone);
  // Closes at once.  on_closed() runs once, from here or from an event.
  void close_now(const std::string &reason, CloseCause cause = CloseCause::kDone);

  // The library's send callback for every session made by start_session.
  static ssize_t send_callback(quilex_session *session, const uint8_t *data,
                               size_t length, int flags, void *user_data);
  // The same as the on_send member of a quilex.hpp handler: a class derived
  // from this one takes its session's callbacks table from
  // quilex::callbacks_for<Derived, progs::Connection>() and inherits this.
  ssize_t on_send(quilex::SessionRef session, std::span<const uint8_t> data) {
    return send_callback(session.get(), data.data(), data.size(), 0, this);
  }

 protected:
  // Input bytes as they arrive, before the session sees them.
  virtual void on_input(const uint8_t *data, size_t length) {
    (void)data;
    (void)length;
  }
  // Whether the owner already holds as many received bytes as it will: the
  // session is fed no more input, and the socket is not read, until this
  // is false again and pump() runs.  This is what holds back a peer
  // whose protocol has no flow control of its own (SPDY/2).
  virtual bool input_held() const { return false; }
  // Input while no session exists: returns how many of the bytes it used
  // (what it did not use stays buffered and comes again with the next
  // input, or goes to the session once start_session has made one).  By
  // default nothing is used.
  virtual size_t on_preface_input(const uint8_t *data, size_t length) {
    (void)data;
    (void)length;
    return 0;
  }
  // Runs after each batch of input, outside library calls.
  virtual void after_input() {}
  // With set_progress_by_frames: a whole SPDY frame has arrived (its bytes
  // have gone through on_input; the session may not have parsed it yet).
  virtual void on_frame_received() {}
  // Queues bytes of the owner's own (an HTTP/1.1 answer) behind what is
  // already in the output.  false: out of memory.
  bool write_raw(const void *data, size_t length);
  // Bytes in the output not yet written to the socket.
  size_t output_length() const;
  // The session is fed at most this many bytes at a time, so that
  // input_held() stops the input within one piece (0: no limit).
  void set_max_input_piece(size_t n) { max_input_piece_ = n; }
  // Only whole SPDY frames (and output the peer reads) count as traffic
  // for the idle timeout: a peer dribbling the bytes of a frame cannot
  // hold the connection.
  void set_progress_by_frames(bool on) {
    progress_by_frames_ = on;
    if (on) input_is_activity_ = false;
  }
  // Whether arriving bytes count as traffic for the idle timeout (they do
  // by default).  A connection that judges progress itself, say by whole
  // frames, turns this off and calls note_activity().
  void set_input_is_activity(bool on) { input_is_activity_ = on; }
  void note_activity();

  // The transport is ready (TCP connected, TLS handshake complete).
  virtual void on_transport_ready() = 0;
  // The connection is closed and its session deleted; the owner may delete
  // this object now (or later, not from inside a library call).
  virtual void on_closed() = 0;

  event_base *base_;

 private:
  static void read_cb(bufferevent *bev, void *arg);
  static void write_cb(bufferevent *bev, void *arg);
  static void event_cb(bufferevent *bev, short what, void *arg);
  static void idle_cb(evutil_socket_t fd, short what, void *arg);
  void handle_read();
  bool read_ahead();
  void handle_write();
  void finish();
  void begin_linger();
  void arm_timer(double seconds);
  // Hands bytes to the session; false when it failed (the connection is
  // closing).
  bool deliver(const uint8_t *data, size_t length);
  void count_frames(const uint8_t *data, size_t length);

  bufferevent *bev_;
  SSL *ssl_;
  quilex_session *session_ = nullptr;
  uint16_t version_ = 0;
  bool flushing_ = false;
  bool closed_ = false;
  bool reading_paused_ = false;
  bool lingering_ = false;
  bool input_is_activity_ = true;
  bool preface_read_ahead_ = false;
  bool progress_by_frames_ = false;
  // Inside quilex_session_mem_recv or quilex_session_send: pump() waits
  // for the call to return (the library is not reentrant).
  bool in_library_ = false;
  size_t max_input_piece_ = 0;
  // The frame being received, for set_progress_by_frames.
  uint8_t frame_head_[8] = {};
  size_t frame_head_have_ = 0;
  uint32_t frame_payload_left_ = 0;
  // A connection without traffic in either direction for this long is
  // closed (a stalled peer must not hold it forever); 0 disables.
  int timeout_seconds_;
  double linger_seconds_;
  double last_activity_ = 0;
  event *idle_timer_ = nullptr;
  ev_token_bucket_cfg *rate_cfg_ = nullptr;
  std::string close_reason_;
  CloseCause close_cause_ = CloseCause::kNone;
};

}  // namespace progs

#endif  // QUILEX_PROGS_CONN_H
