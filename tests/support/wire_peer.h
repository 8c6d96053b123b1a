// SPDX-License-Identifier: MIT
// An in-test SPDY peer built from the frame codec, and a callback recorder.
//
// WirePeer plays the other end of the connection without a session of its
// own:
//  - record() collects the bytes a session writes; frames() splits them into
//    frames and decodes each with the codec, inflating header blocks with the
//    peer's own inflater (so the compression history is checked too);
//  - the builders (syn_stream(), rst_stream(), data(), ...) produce wire
//    bytes as the other endpoint would send them, header blocks compressed
//    with the peer's own deflater, to be fed to quilex_session_mem_recv().
//
// Recorder owns a WirePeer and installs every callback of a session: its
// send callback records into the peer (optionally a few bytes at a time, or
// following a script of results), and every other callback appends one line
// to `events`, so tests assert on exact callback sequences.  Pass the
// Recorder as the session's user_data (Recorder::make_client /
// make_server do that).
//
// Event lines:
//   "before_send SYN_STREAM"        before_control_send_callback
//   "send PING"                     on_control_send_callback
//   "not_send HEADERS -510"         on_control_not_send_callback
//   "data_send 1 4096 0"            on_data_send_callback (id, length, flags)
//   "close 1 0"                     on_stream_close_callback (id, status)
//   "ctrl_recv SETTINGS"            on_control_recv_callback
//   "invalid_ctrl_recv RST_STREAM 1"  on_invalid_control_recv_callback
//   "data_chunk 1 100"              on_data_chunk_recv_callback (id, length)
//   "data_recv 1 100 1"             on_data_recv_callback (id, length, flags)
//   "request_recv 1"                on_request_recv_callback
//   "parse_error SETTINGS -506"     on_control_parse_error_callback
//   "unknown_ctrl 42"               on_unknown_control_recv_callback (type)
#ifndef QUILEX_TESTS_SUPPORT_WIRE_PEER_H
#define QUILEX_TESTS_SUPPORT_WIRE_PEER_H

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <quilex/quilex.h>

#include "quilex_buffer.h"
#include "quilex_zlib.h"

namespace quilex_test {

using Headers = std::vector<std::pair<std::string, std::string>>;
using Bytes = std::vector<uint8_t>;

// "SYN_STREAM", "PING", ... for a control frame type; the number otherwise.
std::string frame_type_name(int type);

// One frame as written on the wire, decoded.
struct WireFrame {
  bool is_control = false;
  uint16_t version = 0; // control frames
  uint16_t type = 0;    // control frames
  uint8_t flags = 0;
  uint32_t length = 0;  // the 24-bit length field
  Bytes payload;        // the payload exactly as written
  // The codec's result for the control frame (0 when it decoded).
  int decode_error = 0;

  // Decoded fields; those a frame type does not have stay 0 / empty.
  int32_t stream_id = 0;  // DATA, SYN_*, HEADERS, RST_STREAM, WINDOW_UPDATE
  int32_t assoc_stream_id = 0;
  uint8_t pri = 0;
  uint8_t slot = 0;          // SYN_STREAM slot
  Headers headers;           // header block, names as on the wire
  uint32_t status_code = 0;  // RST_STREAM, GOAWAY
  uint32_t unique_id = 0;    // PING
  int32_t last_good_stream_id = 0;
  int32_t delta_window_size = 0;
  std::vector<quilex_settings_entry> settings;
  uint16_t credential_slot = 0;
  Bytes proof;
  std::vector<Bytes> certs;

  // The header value of name, or "" when absent.
  std::string header(const std::string &name) const;
};

class WirePeer {
 public:
  // wire_version is the framing version (2 or 3) of both directions.
  explicit WirePeer(uint16_t wire_version);
  ~WirePeer();
  WirePeer(const WirePeer &) = delete;
  WirePeer &operator=(const WirePeer &) = delete;

  uint16_t wire_version() const { return version_; }

  // Appends bytes the session wrote.
  void record(const uint8_t *data, size_t len);
  // Every byte recorded so far.
  const Bytes &bytes() const { return bytes_; }
  // Decodes the complete frames recorded since the last call.  A trailing
  // incomplete frame stays pending.
  std::vector<WireFrame> frames();
  // Recorded bytes not yet returned as frames.
  size_t pending() const { return bytes_.size() - decoded_; }

  // Frame builders, as the other endpoint sends them.
  Bytes syn_stream(int32_t stream_id, int32_t assoc_stream_id, uint8_t pri,
                   uint8_t flags, const Headers &headers);
  Bytes syn_reply(int32_t stream_id, uint8_t flags, const Headers &headers);
  Bytes headers(int32_t stream_id, uint8_t flags, const Headers &headers);
  Bytes rst_stream(int32_t stream_id, uint32_t status_code);
  Bytes settings(uint8_t flags, std::vector<quilex_settings_entry> entries);
  Bytes ping(uint32_t unique_id);
  Bytes goaway(int32_t last_good_stream_id, uint32_t status_code);
  Bytes window_update(int32_t stream_id, int32_t delta);
  Bytes data(int32_t stream_id, uint8_t flags, const Bytes &payload);

 private:
  WireFrame decode(const uint8_t *frame, size_t len);
  void decode_header_block(WireFrame *out, const uint8_t *head,
                           const uint8_t *payload, size_t fixed_len);
  template <typename Frame, typename Pack>
  Bytes pack_header_frame(Frame *frame, Pack pack);

  uint16_t version_;
  Bytes bytes_;
  size_t decoded_ = 0;
  quilex_zlib inflater_;
  quilex_zlib deflater_;
  quilex_buffer inflated_;
};

class Recorder {
 public:
  explicit Recorder(uint16_t wire_version) : peer(wire_version) {}
  ~Recorder();
  Recorder(const Recorder &) = delete;
  Recorder &operator=(const Recorder &) = delete;

  // Creates the session with this recorder's callbacks and user_data; the
  // recorder deletes it.  version is the protocol version (2, 3 or 4).
  int make_client(uint16_t version);
  int make_server(uint16_t version);

  // The callbacks table: every slot set, except the credential slots, which
  // are set only when the matching std::function below is.
  quilex_session_callbacks callbacks() const;

  WirePeer peer;
  quilex_session *session = nullptr;
  std::vector<std::string> events;
  // Called after each event line has been appended.
  std::function<void(const std::string &)> on_event;
  // Called from before_control_send_callback ("before_send"),
  // on_control_send_callback ("send"), on_control_not_send_callback
  // ("not_send") and on_control_recv_callback ("ctrl_recv") with the frame
  // record, before the event line is logged.
  std::function<void(const std::string &which, int type, quilex_frame *frame)>
      on_frame;

  // Send callback behaviour.  Each call first consumes send_script: a
  // negative entry is returned as is (e.g. QUILEX_ERR_WOULD_BLOCK), a
  // non-negative one is the most bytes taken by that call.  With the script
  // empty, each call takes at most take_per_call bytes.
  std::deque<ssize_t> send_script;
  size_t take_per_call = SIZE_MAX;
  size_t send_calls = 0;

  // Credential callbacks (the session sees them set only when non-empty).
  std::function<ssize_t(const quilex_origin *, uint8_t *, size_t)> proof;
  std::function<ssize_t(const quilex_origin *)> cert_count;
  std::function<ssize_t(const quilex_origin *, size_t, uint8_t *, size_t)> cert;

  // Pops the events logged so far.
  std::vector<std::string> take_events();
  // Runs quilex_session_send and returns the frames written.
  std::vector<WireFrame> send_frames(int *rv = nullptr);

  void log(std::string line);
};

// A data provider source that produces `total` bytes of a counting pattern
// (byte i of the body is i & 0xff).  Tests poke the knobs between calls.
struct PatternSource {
  size_t total = 0;
  size_t produced = 0;
  // Results returned instead of data, one per call, before producing data.
  std::deque<ssize_t> script;
  size_t calls = 0;
  std::vector<size_t> asked;  // the length offered on each call
  // When set, every call returns this many bytes more than offered.
  size_t overrun = 0;
  // Runs at the start of every call (application code inside the provider).
  std::function<void(quilex_session *)> on_read;

  // A provider whose source points at this object.
  quilex_data_provider provider();
  static ssize_t read(quilex_session *session, int32_t stream_id, uint8_t *buf,
                      size_t length, int *eof, quilex_data_source *source,
                      void *user_data);
};

// The bytes of a body produced by PatternSource, from offset on.
Bytes pattern_bytes(size_t offset, size_t length);

// Allocation failure injection.  The test programs replace malloc, calloc
// and realloc (plain builds only: the sanitizers bring their own
// allocator, and there alloc_failure_supported() is false).  After
// fail_allocations_after(n), n allocations succeed and every later one fails
// until allow_allocations().  Recorder's callbacks and PatternSource run
// with injection suspended, so only the library's own allocations fail.
bool alloc_failure_supported();
void fail_allocations_after(long n);
void allow_allocations();
// True when an allocation was refused since the last fail_allocations_after.
bool allocation_failed();

// Blocks allocated through malloc/calloc/realloc and not yet freed (plain
// builds only; 0 under the sanitizers).  Compare before and after an
// operation that must not leak; nothing else may allocate in between.
long live_allocations();

// Suspends failure injection for its lifetime (test code inside callbacks).
class AllocSuspend {
 public:
  AllocSuspend();
  ~AllocSuspend();
  AllocSuspend(const AllocSuspend &) = delete;
  AllocSuspend &operator=(const AllocSuspend &) = delete;
};

// Runs op with the n-th allocation failing for n = 0, 1, 2, ... until op
// runs without any failure, and calls check(result) after every failing run
// (where the result must be QUILEX_ERR_NO_MEMORY).  reset() rebuilds the
// state before each run.  Returns the number of failing runs.
size_t sweep_allocation_failures(const std::function<void()> &reset,
                                 const std::function<int()> &op,
                                 const std::function<void(int)> &check);

}  // namespace quilex_test

#endif  // QUILEX_TESTS_SUPPORT_WIRE_PEER_H
