// SPDX-License-Identifier: MIT
// The tests' (and the benchmarks') one way into a session's private state.  A test that must see
// or set something the public interface does not show (a counter, a
// setting, the receive state) asks this peer, which names what it reaches,
// so that a change in struct quilex_session's layout is mended here and not
// in every test that happens to read a field.  Everything a test can do
// through quilex.h it should do through quilex.h instead.
#ifndef QUILEX_TEST_SESSION_PEER_H
#define QUILEX_TEST_SESSION_PEER_H

#include <stddef.h>
#include <stdint.h>

#include "quilex_map.h"
#include "quilex_session.h"

namespace quilex_test {

class SessionPeer {
 public:
  explicit SessionPeer(quilex_session *session) : s_(session) {}

  // Role, version and options as the session recorded them.
  uint16_t wire_version() const { return s_->wire_version; }
  uint8_t flow_control() const { return s_->flow_control; }
  uint8_t is_server() const { return s_->is_server; }
  uint32_t option_flags() const { return s_->option_flags; }
  uint32_t max_recv_ctrl_frame_buffer() const {
    return s_->max_recv_ctrl_frame_buffer;
  }

  // Streams.
  size_t stream_count() const { return quilex_map_size(&s_->stream_map); }
  size_t outgoing_streams() const { return s_->outgoing_streams; }
  size_t incoming_streams() const { return s_->incoming_streams; }
  int32_t next_outgoing_stream_id() const { return s_->next_outgoing_stream_id; }
  // Moves the next own stream ID, to reach the end of the ID space.
  void set_next_outgoing_stream_id(int32_t id) { s_->next_outgoing_stream_id = id; }
  int32_t last_peer_stream_id() const { return s_->last_peer_stream_id; }
  void set_last_peer_stream_id(int32_t id) { s_->last_peer_stream_id = id; }

  // PING IDs.
  int32_t next_unique_id() const { return s_->next_unique_id; }
  void set_next_unique_id(int32_t id) { s_->next_unique_id = id; }
  uint32_t last_sent_ping_id() const { return s_->last_sent_ping_id; }

  // GOAWAY bits (quilex_goaway_flag).
  uint8_t goaway_state() const { return s_->goaway_state; }
  void set_goaway_state(uint8_t bits) { s_->goaway_state = bits; }
  void add_goaway_bits(uint8_t bits) { s_->goaway_state |= bits; }
  int32_t peer_last_good_stream_id() const { return s_->peer_last_good_stream_id; }

  // SETTINGS values of either side, by ID; setting one bypasses the frame
  // that would have carried it.
  uint32_t peer_setting(int id) const { return s_->peer_settings[id]; }
  void set_peer_setting(int id, uint32_t value) { s_->peer_settings[id] = value; }
  uint32_t local_setting(int id) const { return s_->local_settings[id]; }
  void set_local_setting(int id, uint32_t value) { s_->local_settings[id] = value; }

  // Flow-control counters of the connection.
  int32_t conn_send_window() const { return s_->conn_send_window; }
  void set_conn_send_window(int32_t window) { s_->conn_send_window = window; }
  int32_t conn_recv_data_length() const { return s_->conn_recv_data_length; }
  void set_conn_recv_data_length(int32_t n) { s_->conn_recv_data_length = n; }
  int32_t *conn_recv_data_length_counter() { return &s_->conn_recv_data_length; }
  int32_t conn_consumed() const { return s_->conn_consumed; }
  void set_conn_consumed(int32_t n) { s_->conn_consumed = n; }
  int32_t *conn_consumed_counter() { return &s_->conn_consumed; }
  // What the peer may still send on the SPDY/3.1 connection.
  void set_conn_recv_window_left(int64_t n) { s_->conn_recv_window_left = n; }

  // The send side: the queue, its sequence stamps, the frame being written.
  const quilex_ob_queue &ob_queue() const { return s_->ob_queue; }
  uint64_t next_sequence() const { return s_->next_sequence; }
  quilex_outbound_item *active_item() const { return s_->active.item; }
  size_t active_frame_sent() const { return s_->active.frame_sent; }
  size_t active_frame_buf_size() const { return s_->active.frame_buf.size(); }
  size_t header_scratch_size() const { return s_->header_scratch.size(); }

  // The receive side: the frame being received and the header inflater.
  int recv_state() const { return s_->inbound.recv_state; }
  size_t head_received() const { return s_->inbound.head_received; }
  size_t inbound_payload_size() const { return s_->inbound.payload.size(); }
  quilex_buffer *header_block() { return &s_->inbound.header_block; }
  quilex_zlib *header_inflater() { return &s_->header_inflater; }

  // Client certificate slots.
  quilex_client_cert_vector *cert_vector() { return &s_->cert_vector; }

 private:
  quilex_session *s_;
};

}  // namespace quilex_test

#endif  // QUILEX_TEST_SESSION_PEER_H
