// SPDX-License-Identifier: MIT
/*
 * quilex_session_recv: the receiving side of the session engine.
 *
 * Bytes from the transport enter through quilex_session_recv() or
 * quilex_session_mem_recv() (declared in quilex.h) and feed one incremental
 * state machine kept in the session's `inbound` record, so a frame may be
 * split across any number of calls at any byte, its 8-byte head included.
 * Control frames are collected whole (the compressed header block of
 * SYN_STREAM, SYN_REPLY and HEADERS is inflated piece by piece as it
 * arrives), decoded by the frame codec and handed to the handler of their
 * type below.  DATA payload is never collected: each piece goes to the
 * application as a pointer into the caller's input.
 *
 * The handlers are internal to the library (reachable by its tests and
 * benchmarks through the static library, not part of the shared library's
 * interface).  Each takes the session and a frame
 * record that stays the caller's, and returns 0 or the negative result of
 * queueing an answer; only results below QUILEX_ERR_FATAL (out of memory)
 * matter to the receive path, which hands them to the application.
 *
 * The sources:
 *   quilex_session_recv.cc          the state machine and frame dispatch
 *   quilex_session_recv_stream.cc   SYN_STREAM, SYN_REPLY, HEADERS,
 *                                   RST_STREAM and the connection frames
 *   quilex_session_recv_data.cc     DATA and receive flow control
 */
#ifndef QUILEX_SESSION_RECV_H
#define QUILEX_SESSION_RECV_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <quilex/quilex.h>

#include "quilex_session.h"
#include "quilex_stream.h"

/* States of the inbound state machine (inbound.recv_state). */
typedef enum {
  /* Collecting the 8-byte frame head. */
  QUILEX_INBOUND_READ_HEAD = 0,
  /* Collecting the payload: a control frame's bytes go to inbound.payload,
   * DATA bytes are delivered as they come. */
  QUILEX_INBOUND_READ_PAYLOAD = 1,
  /* Discarding the payload: DATA its stream does not accept, or a control
   * frame without header block above the receive limit. */
  QUILEX_INBOUND_SKIP_PAYLOAD = 2,
  /* Collecting the fixed part in front of a header block. */
  QUILEX_INBOUND_READ_FIXED_PART = 3,
  /* Feeding header block bytes to the header inflater. */
  QUILEX_INBOUND_READ_HEADER_BLOCK = 4
} quilex_inbound_state;

/* The name of a receive state ("READ_HEAD", ...), for tests and traces;
 * "UNKNOWN" for any other value. */
const char *quilex_inbound_state_name(int state);

/* ------------------------------------------------------------------------ */
/* Stream control frames                                                    */
/* ------------------------------------------------------------------------ */

/* Opens the peer's stream (or refuses it with RST_STREAM, or fails the
 * session for an ID out of order) and reports it.  Ignored while any GOAWAY
 * bit is set. */
int quilex_session_on_syn_stream_received(quilex_session *session,
                                          quilex_frame *frame);
/* Moves an own OPENING stream to OPENED. */
int quilex_session_on_syn_reply_received(quilex_session *session,
                                         quilex_frame *frame);
int quilex_session_on_headers_received(quilex_session *session,
                                       quilex_frame *frame);
/* Reports the frame, then closes the stream with the frame's status (on a
 * server, CANCEL also closes the streams pushed for it).  Always 0. */
int quilex_session_on_rst_stream_received(quilex_session *session,
                                          quilex_frame *frame);

/* ------------------------------------------------------------------------ */
/* Connection control frames                                                */
/* ------------------------------------------------------------------------ */

/* Applies the first entry of every known ID, then reports the frame.  A new
 * INITIAL_WINDOW_SIZE moves every stream's send window by new - old and
 * re-queues DATA parked for lack of window; a stream whose window would
 * leave the signed 32-bit range is reset with FLOW_CONTROL_ERROR instead.
 * 0 or a fatal error (later entries are then unapplied). */
int quilex_session_on_settings_received(quilex_session *session,
                                        quilex_frame *frame);
/* Echoes a PING of the peer's parity, or consumes the answer to ours. */
int quilex_session_on_ping_received(quilex_session *session,
                                    quilex_frame *frame);
/* Records the peer's last-good-stream-ID and QUILEX_GOAWAY_RECEIVED,
 * reports the frame, then closes every stream this endpoint opened above
 * the last-good ID with QUILEX_REFUSED_STREAM, in ascending ID order.
 * 0 or QUILEX_ERR_NO_MEMORY. */
int quilex_session_on_goaway_received(quilex_session *session,
                                      quilex_frame *frame);
/* Grows a stream's (or, on SPDY/3.1 with ID 0, the connection's) send
 * window and re-queues DATA parked for lack of window. */
int quilex_session_on_window_update_received(
    quilex_session *session, quilex_frame *frame);
/* Reports the frame; nothing is stored.  Always 0. */
int quilex_session_on_credential_received(quilex_session *session,
                                          quilex_frame *frame);

/* Argument of quilex_update_initial_window_size_func. */
typedef struct {
  quilex_session *session;
  int32_t new_window_size; /* the INITIAL_WINDOW_SIZE just received */
  int32_t old_window_size; /* the peer's previous one */
} quilex_window_size_change;

/* Per-stream visitor for a new peer INITIAL_WINDOW_SIZE.  The new window is
 * computed in 64 bits; when it would leave the int32_t range the stream is
 * reset with RST_STREAM FLOW_CONTROL_ERROR and its window left as it was.
 * Otherwise DATA parked for lack of window is re-queued once the window is
 * positive.  0 or a fatal error. */
int quilex_update_initial_window_size_func(
    quilex_stream *stream, quilex_window_size_change *change);

/* ------------------------------------------------------------------------ */
/* DATA and receive flow control                                            */
/* ------------------------------------------------------------------------ */

/* Called by the receive path for every complete DATA frame, admitted or
 * refused, with its flags, 24-bit length and stream ID, and its stream as
 * the inbound record holds it (inbound.data_stream, NULL when none is
 * open): reports it and handles FIN, or drops it, or fails the session for
 * DATA on a stream that may not receive it.  0 or the result of queueing
 * the GOAWAY. */
int quilex_session_on_data_received(quilex_session *session,
                                    uint8_t flags,
                                    int32_t length,
                                    int32_t stream_id,
                                    quilex_stream *stream);

/* quilex_session_consume, quilex_session_get_recv_data_length and
 * quilex_session_get_stream_recv_data_length are declared in quilex.h. */

/* Entry points shared by the receive sources. */
namespace quilex::internal {

/* Queues RST_STREAM(stream_id, status_code) and, once queued, calls
 * on_invalid_control_recv_callback with the frame.  0 or the queueing
 * error (then no callback). */
int reject_stream_frame(quilex_session *session, int32_t stream_id, int type,
                        quilex_frame *frame, uint32_t status_code);

/* Fails the session on a peer's protocol violation: GOAWAY PROTOCOL_ERROR
 * carrying last_peer_stream_id, and QUILEX_GOAWAY_CLOSE_ON_SEND. */
int fail_session_protocol(quilex_session *session);

/* Fails the session when the frames the peer made it queue (PING answers,
 * RST_STREAMs answering its errors) exceed QUILEX_OPT_MAX_QUEUED_PEER_FRAMES.
 * 0, or what failing the session returns. */
int bound_peer_caused_frames(quilex_session *session);

/* Whether the stream named in a DATA head (NULL: none is open) may receive
 * the frame's payload. */
bool data_admitted(quilex_session *session, const quilex_stream *stream);

/* Accounts one piece (n > 0) of a DATA frame's payload and, for an admitted
 * frame, hands it to on_data_chunk_recv_callback.  stream is the frame's
 * open stream (NULL for a refused frame, or when it closed meanwhile).
 * last_piece says the piece ends the frame.  0 or a fatal error. */
int handle_data_piece(quilex_session *session, uint8_t flags,
                      int32_t stream_id, quilex_stream *stream,
                      const uint8_t *piece, size_t n, bool refused,
                      bool last_piece);

}  // namespace quilex::internal

#endif /* QUILEX_SESSION_RECV_H */
