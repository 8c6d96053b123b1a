// SPDX-License-Identifier: MIT
// One SPDY connection driven by libevent: a progs::Stream (plain socket or
// TLS) carries the bytes of one quilex session.
//
// The loop is the library's: input read from the socket is handed to
// quilex_session_mem_recv straight from the read buffer, then
// quilex_session_send puts whatever the session has into the stream's
// output, which leaves in one writev or SSL_write per batch.  The send
// callback refuses (QUILEX_ERR_WOULD_BLOCK) once the output holds
// kOutputHigh bytes, and sending resumes when it has drained, so a slow
// reader costs at most about kOutputHigh bytes of buffer (the kernel's
// send buffer keeps the socket busy meanwhile).  When the session wants
// neither to read nor to write, the connection flushes its output and
// closes.
//
// An SSL whose handshake is not done yet (SSL_set_connect_state or
// SSL_set_accept_state) is shaken hands with first (progs::TlsHandshake);
// on_transport_ready follows.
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

#include "progs_handshake.h"
#include "progs_io.h"

#include <event2/buffer.h>
#include <event2/event.h>
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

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

// One frame's bytes read from a file ahead of being queued
// (Connection::write_file_frame): 16 KiB blocks, with room for the frame's
// head in front of the payload.  Blocks come from, and go back to, a pool
// of the thread's.
class FileFrame {
 public:
  FileFrame() = default;
  ~FileFrame() { clear(); }
  FileFrame(const FileFrame &) = delete;
  FileFrame &operator=(const FileFrame &) = delete;

  // The most a frame holds, head room and payload.
  static constexpr size_t kMaxBytes = 128 * 1024;
  // Reads length bytes of fd from offset, behind head_room bytes for the
  // head (at most kMaxBytes together).  false when the file has fewer
  // bytes (it shrank) or memory ran out; the frame is empty then.
  bool read(int fd, uint64_t offset, size_t length, size_t head_room);
  bool empty() const { return count_ == 0; }
  void clear();

 private:
  friend class Connection;
  static constexpr size_t kBlock = 16384;
  static constexpr size_t kMaxBlocks = kMaxBytes / kBlock;
  uint8_t *blocks_[kMaxBlocks] = {};
  size_t count_ = 0;
  size_t head_room_ = 0;
  size_t total_ = 0;  // head room and payload
};

class Connection {
 public:
  static constexpr size_t kOutputHigh = 256 * 1024;
  // Past this many queued outbound frames the connection stops reading, so
  // that a peer which sends PINGs (or anything else that is answered) but
  // never reads cannot make the queue grow without bound.
  static constexpr size_t kMaxQueuedFrames = 4096;

  // Takes ownership of fd (a connected, non-blocking socket, closed with
  // the connection) and of ssl (freed with it), or ssl nullptr for plain
  // TCP.  A TLS handshake not complete yet runs first.  early: bytes
  // already read from the connection (they come first, as input).
  // timeout_seconds: idle limit (0: none).  linger_seconds: after a clean
  // close, how long to keep reading (and discarding) until the peer closes
  // too, so that its last frames do not turn our close into a reset.
  Connection(event_base *base, evutil_socket_t fd, SSL *ssl, std::string_view early,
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
  // pump() from the event loop, once however often asked before then: an
  // owner that queues output in many small pieces (reads of a pipe or a
  // socket) writes them together.
  void pump_soon() { schedule_kick(); }

  // Hands input that arrived before the session existed (it waits in the
  // connection's buffer) to the session.
  void process_input();

  // Changes the idle limit (0: none), counted from now.
  void set_timeout(int seconds);

  // Reads at most bytes_per_second: a budget of a tenth of it every 100 ms
  // (below 10 bytes per second, all of it every second); for demos and
  // for testing slow readers.  false: out of memory.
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
  // Runs from the event loop first whenever the connection's deferred
  // work (pump_soon, output queued by write_raw) does, outside library
  // calls: for work of the owner's that waits for such a moment.
  virtual void on_kick() {}
  // With set_progress_by_frames: a whole SPDY frame has arrived (its bytes
  // have gone through on_input; the session may not have parsed it yet).
  virtual void on_frame_received() {}
  // Queues bytes of the owner's own (an HTTP/1.1 answer) behind what is
  // already in the output; they leave from the event loop, or with the
  // batch the connection is writing.  false: out of memory.
  bool write_raw(const void *data, size_t length);
  // Bytes in the output not yet written to the socket.
  size_t output_length() const;
  // Queues a frame of the owner's making whose payload was read from a
  // file (FileFrame::read), behind what the output holds: head (exactly
  // the room the frame left for it), then the payload, in the frame's
  // 16 KiB blocks, which the output takes by reference (a plain socket
  // gets them in one writev; TLS encrypts each block where it is, as one
  // full record, so a frame whose size is a multiple of 16 KiB adds no
  // short record for its head).  Returns the bytes queued (head and
  // payload; the frame is then empty), 0 when the output is at its bound
  // as for send_callback (nothing queued; sending resumes once it
  // drains), or -1 when memory ran out (or head is not the frame's).
  ssize_t write_file_frame(std::span<const uint8_t> head, FileFrame &frame);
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
  // The stream's and the handshake's events, kept apart from the names a
  // derived class uses.
  struct Events final : Stream::Owner, TlsHandshake::Owner {
    Connection *c;
    explicit Events(Connection *conn) : c(conn) {}
    void on_readable() override { c->handle_readable(); }
    void on_drained() override { c->handle_drained(); }
    void on_handshake(bool ok) override { c->handshake_done(ok); }
  };

  static void idle_cb(evutil_socket_t fd, short what, void *arg);
  static void trim_cb(evutil_socket_t fd, short what, void *arg);
  // The socket was read or written: a TLS connection that has gone quiet
  // gives its buffers back (trim_cb) and makes them again from here.
  void io_seen(double now);
  static void kick_cb(evutil_socket_t fd, short what, void *arg);
  static void rate_cb(evutil_socket_t fd, short what, void *arg);
  void handshake_done(bool ok);
  void handle_readable();
  void handle_drained();
  void end_of_input();
  void stream_failed();
  // Input for whoever takes it now (on_preface_input before a session, the
  // session after): returns how many bytes were used.
  size_t consume(const uint8_t *data, size_t length);
  // Hands what waits in in_ on; false when the connection is closing.
  bool feed_buffered();
  // Keeps bytes not used yet, ahead of anything read later.
  bool keep_input(const uint8_t *data, size_t length);
  bool has_buffered() const { return in_ != nullptr && evbuffer_get_length(in_) > 0; }
  // Whether the socket should be read now, and makes it so.
  void update_reading();
  // Writes the output; false when that failed (the connection closed).
  bool flush();
  void schedule_kick();
  void finish();
  void begin_linger();
  void arm_timer(double seconds);
  // Hands bytes to the session; false when it failed (the connection is
  // closing).
  bool deliver(const uint8_t *data, size_t length);
  void count_frames(const uint8_t *data, size_t length);

  Events events_;
  std::unique_ptr<Stream> stream_;
  std::unique_ptr<TlsHandshake> handshake_;
  // Input not used yet (made when first needed).
  evbuffer *in_ = nullptr;
  SSL *ssl_;
  quilex_session *session_ = nullptr;
  uint16_t version_ = 0;
  bool ready_ = false;  // the transport is ready (any handshake done)
  bool flushing_ = false;
  bool closed_ = false;
  bool queue_paused_ = false;  // more than kMaxQueuedFrames outbound
  bool lingering_ = false;
  bool input_is_activity_ = true;
  bool progress_by_frames_ = false;
  // The last send callback was refused for the output bound: once the
  // output drains, the session has more.
  bool send_blocked_ = false;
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
  uint64_t written_seen_ = 0;  // the stream's written() at the last look
  event *idle_timer_ = nullptr;
  // TLS: kTrimAfter after the last read or write, the stream's buffers
  // (OpenSSL's 34 KiB of record buffers, the output) go back.
  event *trim_timer_ = nullptr;
  double last_io_ = 0;
  bool trimmed_ = false;
  // Runs pump() (or a flush) from the event loop.
  event *kick_ = nullptr;
  // limit_read_rate: bytes that may still be read in this tick.
  event *rate_timer_ = nullptr;
  size_t rate_per_tick_ = 0;
  size_t rate_budget_ = 0;
  struct timeval rate_tick_ = {0, 0};
  std::string close_reason_;
  CloseCause close_cause_ = CloseCause::kNone;
};

}  // namespace progs

#endif  // QUILEX_PROGS_CONN_H
