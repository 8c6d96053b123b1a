// SPDX-License-Identifier: MIT
/*
 * quilex_session: one SPDY connection seen from one endpoint.
 *
 * The session record holds everything the engine needs between calls: the
 * open streams, the outbound queue, the frame being written, the frame
 * being received, the two header-compression contexts, both sides' settings,
 * the flow-control counters, the GOAWAY bookkeeping and a private copy of the
 * application's callbacks.  The application sees it as an opaque handle
 * (quilex.h); this header opens it up for the engine's own modules and for
 * tests.
 *
 * The engine's sources share this header:
 *   quilex_session.cc       creation, deletion, options, queries, streams
 *   quilex_session_send.cc  outbound scheduling, the send path, gathering
 *   quilex_session_credential.cc  CREDENTIAL frames of a SPDY/3 client
 *   quilex_session_recv.cc  the receive path and inbound handlers
 *                           (declared in quilex_session_recv.h)
 *   quilex_submit.cc        the submission API
 */
#ifndef QUILEX_SESSION_H
#define QUILEX_SESSION_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <quilex/quilex.h>

#include "quilex_buffer.h"
#include "quilex_client_cert.h"
#include "quilex_frame.h"
#include "quilex_map.h"
#include "quilex_ob_queue.h"
#include "quilex_outbound_item.h"
#include "quilex_stream.h"
#include "quilex_zlib.h"

/* Bits of goaway_state; never cleared.  Any bit refuses new outgoing
 * SYN_STREAMs and makes the session ignore incoming ones. */
typedef enum {
  QUILEX_GOAWAY_NONE = 0,
  /* A GOAWAY frame has been completely written: a second one is refused. */
  QUILEX_GOAWAY_SENT = 0x01,
  /* A GOAWAY frame was received. */
  QUILEX_GOAWAY_RECEIVED = 0x02,
  /* The session is being failed: with QUILEX_GOAWAY_SENT, both want
   * functions say no. */
  QUILEX_GOAWAY_CLOSE_ON_SEND = 0x04
} quilex_goaway_flag;

/* Bits of flow_control; 0 (SPDY/2) means no flow control at all. */
typedef enum {
  QUILEX_FLOW_STREAM = 0x01,    /* per-stream windows (SPDY/3, SPDY/3.1) */
  QUILEX_FLOW_CONNECTION = 0x02 /* a connection window too (SPDY/3.1) */
} quilex_flow_control_flag;

/* Bits of option_flags. */
typedef enum {
  QUILEX_OPTMASK_MANUAL_WINDOW_UPDATE = 0x01,
  QUILEX_OPTMASK_MANUAL_CONSUME = 0x02,
  QUILEX_OPTMASK_UNLIMITED_PEER_WINDOW = 0x04
} quilex_optmask;

/* Defaults of both SETTINGS arrays until a SETTINGS frame says otherwise. */
#define QUILEX_INITIAL_MAX_CONCURRENT_STREAMS 0x7fffffffu
#define QUILEX_INITIAL_WINDOW_SIZE 65536
/* The SPDY/3.1 connection window a session starts with. */
#define QUILEX_INITIAL_CONNECTION_WINDOW_SIZE 65536
/* The connection-level receive window of SPDY/3.1 this endpoint keeps for
 * the peer: the protocol's initial one, never changed. */
#define QUILEX_CONNECTION_RECV_WINDOW_SIZE QUILEX_INITIAL_CONNECTION_WINDOW_SIZE
/* Largest DATA payload the send path writes in one frame, by default; the
 * application may raise it up to QUILEX_MAX_DATA_PAYLOAD_LENGTH
 * (QUILEX_OPT_MAX_DATA_PAYLOAD). */
#define QUILEX_DATA_PAYLOAD_LENGTH 4096
#define QUILEX_MAX_DATA_PAYLOAD_LENGTH 65536
/* The frame buffer and the inbound payload buffer: room for an 8-byte head
 * and a full DATA payload. */
#define QUILEX_INITIAL_OUTBOUND_FRAMEBUF_LENGTH (QUILEX_DATA_PAYLOAD_LENGTH + 8)
#define QUILEX_INITIAL_INBOUND_FRAMEBUF_LENGTH (QUILEX_DATA_PAYLOAD_LENGTH + 8)
/* Scratch buffer in which a header block is laid out before compression. */
#define QUILEX_INITIAL_NV_BUFFER_LENGTH 4096
/* Chunk size of the buffer that receives decompressed header blocks. */
#define QUILEX_INFLATE_CHUNK_LENGTH 4096
/* Default and bounds of QUILEX_OPT_MAX_RECV_CTRL_FRAME_BUFFER. */
#define QUILEX_MAX_RECV_CTRL_FRAME_BUFFER_DEFAULT 0xffffffu
#define QUILEX_MIN_RECV_CTRL_FRAME_BUFFER 8192u
/* Own PINGs whose answers are awaited at once; a newer one pushes out the
 * oldest. */
#define QUILEX_MAX_OUTSTANDING_PINGS 8
/* Default of QUILEX_OPT_RECV_WINDOW_SLACK. */
#define QUILEX_RECV_WINDOW_SLACK_DEFAULT 16384
/* Default of QUILEX_OPT_MAX_QUEUED_PEER_FRAMES. */
#define QUILEX_MAX_QUEUED_PEER_FRAMES_DEFAULT 1000
/* Slots of a client's certificate vector at creation. */
#define QUILEX_INITIAL_CLIENT_CERT_VECTOR_LENGTH 8

/* The outbound item being written and its packed bytes. */
typedef struct {
  quilex_outbound_item *item; /* owned; NULL when none */
  /* Exactly the bytes of item's frame.  Grows as frames need; released
   * when nothing is left to send and no stream is open. */
  quilex::internal::Buffer frame_buf;
  size_t frame_len;           /* bytes of the packed frame */
  size_t frame_sent;          /* bytes the send callback has taken */
} quilex_active_item;

/* A frame in the gather buffer whose after-send work waits for its last
 * byte to be taken. */
typedef struct {
  /* Owned: a control frame's item, or a DATA item whose last frame this
   * is; NULL for a DATA frame whose item goes on (it is queued again). */
  quilex_outbound_item *item;
  size_t end;        /* offset just past the frame in the buffer */
  int32_t stream_id; /* DATA: what on_data_send_callback reports */
  int32_t length;
  uint8_t flags;
  uint8_t is_data;
} quilex_gather_entry;

/* Gathered output (QUILEX_OPT_SEND_GATHER); all empty until first used. */
typedef struct {
  /* The batch: packed frames, one after the other. */
  quilex::internal::Vector<uint8_t> buf;
  size_t sent; /* bytes of them send_callback has taken */
  /* One per frame of the batch; the block of each is kept for the next. */
  quilex::internal::Vector<quilex_gather_entry> entries;
  size_t done; /* entries whose after-send work has run */
} quilex_gather;

/* The frame being received (its use belongs to the receive path). */
typedef struct {
  quilex_buffer header_block; /* decompressed header block */
  /* Kept payload bytes of the frame. */
  quilex::internal::Buffer payload;
  /* The usual-size payload buffer while a larger one, grown for the current
   * frame as its bytes arrived, is in use (then payload); empty otherwise. */
  quilex::internal::MallocPtr<uint8_t> payload_usual;
  size_t head_received;       /* 0..8 */
  size_t payload_keep;        /* payload bytes held for the codec */
  size_t payload_len;         /* the frame's 24-bit length field */
  size_t payload_received;    /* payload bytes consumed so far */
  int recv_state;             /* receive state (quilex_session_recv.h) */
  /* Error recorded for the frame, or 0; QUILEX_ERR_PROTOCOL: the frame
   * already failed the session while it arrived. */
  int recv_error;
  size_t inflated;            /* header block bytes inflated, kept or not */
  /* DATA: the open stream the frame names, found once when its head is
   * complete and used by every piece and by the frame's dispatch; NULL when
   * no such stream is open, and reset to NULL when the stream closes
   * meanwhile (quilex_session_close_stream), so it never dangles.  Not
   * owned. */
  quilex_stream *data_stream;
  uint8_t head[8];            /* the frame head as received */
} quilex_inbound_frame;

struct quilex_session {
  quilex_map stream_map; /* open quilex_stream records by stream ID */
  /* Every queued item, by level and kind (quilex_ob_queue.h).  Items
   * parked on a stream are not in it. */
  quilex_ob_queue ob_queue;
  quilex_active_item active;
  quilex_gather gather;
  quilex_inbound_frame inbound;
  quilex_zlib header_deflater;
  quilex_zlib header_inflater;
  quilex_client_cert_vector cert_vector; /* origins by CREDENTIAL slot */
  quilex_session_callbacks callbacks;    /* private copy */
  uint64_t next_sequence;                /* stamp for the next item */
  /* Uncompressed header block being packed; released with frame_buf. */
  quilex::internal::Buffer header_scratch;
  void *user_data;
  size_t outgoing_streams; /* open streams this endpoint initiated */
  size_t incoming_streams; /* open streams the peer initiated (and ID 0) */
  /* ID the next SYN_STREAM sent gets; negative once 2^31-1 is passed. */
  int32_t next_outgoing_stream_id;
  int32_t last_peer_stream_id; /* highest stream ID the peer opened */
  int32_t next_unique_id;      /* next PING ID handed out */
  /* Unique ID of the last PING written; 0 when no answer is awaited. */
  uint32_t last_sent_ping_id;
  /* This endpoint's PINGs written and not yet answered, oldest first: a
   * keepalive may send a new PING before the last one came back. */
  uint32_t outstanding_pings[QUILEX_MAX_OUTSTANDING_PINGS];
  uint32_t outstanding_ping_count;
  int32_t peer_last_good_stream_id; /* from the GOAWAY received */
  int32_t conn_send_window;         /* SPDY/3.1 connection send window */
  /* Connection-level bytes received, not yet acknowledged. */
  int32_t conn_recv_data_length;
  /* Connection-level bytes consumed, not yet acknowledged. */
  int32_t conn_consumed;
  /* Indexed by SETTINGS ID 1..8; index 0 holds nothing. */
  uint32_t peer_settings[QUILEX_SETTINGS_MAX + 1];
  uint32_t local_settings[QUILEX_SETTINGS_MAX + 1];
  uint32_t option_flags; /* quilex_optmask bits */
  uint32_t max_recv_ctrl_frame_buffer;
  /* Largest DATA payload per frame (QUILEX_OPT_MAX_DATA_PAYLOAD). */
  uint32_t max_data_payload;
  /* Most bytes one send_callback call may carry when several frames are
   * gathered (QUILEX_OPT_SEND_GATHER); 0: one frame per call. */
  uint32_t send_gather_limit;
  /* The most queued frames the peer may cause
   * (QUILEX_OPT_MAX_QUEUED_PEER_FRAMES). */
  uint32_t max_queued_peer_frames;
  /* The SPDY/3.1 connection's counterpart of quilex_stream's
   * recv_window_left. */
  int64_t conn_recv_window_left;
  /* How far past a receive window the peer may go before it is refused
   * (QUILEX_OPT_RECV_WINDOW_SLACK). */
  uint32_t recv_window_slack;
  /* Oversized header blocks refused with RST_STREAM FRAME_TOO_LARGE. */
  uint32_t refused_header_blocks;
  uint16_t wire_version; /* framing version, 2 or 3 */
  uint8_t is_server;
  uint8_t goaway_state; /* quilex_goaway_flag bits */
  uint8_t flow_control; /* quilex_flow_control_flag bits */
};

/* The creation, deletion, option and query functions of a session
 * (quilex_session_client_new ... quilex_session_get_pri_lowest), sending
 * (quilex_session_send, quilex_session_resume_data), the client certificate
 * queries and quilex_session_fail_session are declared in quilex.h. */

/* ------------------------------------------------------------------------ */
/* Stream table                                                             */
/* ------------------------------------------------------------------------ */

/* Opens a stream with the peer's current initial window as send window and
 * counts it as outgoing (a nonzero ID of this endpoint's parity) or
 * incoming.  The new stream, or NULL (out of memory, or the ID is already
 * open) with nothing changed. */
quilex_stream *quilex_session_open_stream(
    quilex_session *session, int32_t stream_id, uint8_t flags, uint8_t pri,
    int initial_state, void *stream_user_data);

/* Calls on_stream_close_callback (the stream is still findable during the
 * call), uncounts the stream, removes it and releases it together with a
 * parked DATA item.  0, or QUILEX_ERR_INVALID_ARGUMENT (no callback) when no
 * such stream is open. */
int quilex_session_close_stream(quilex_session *session,
                                int32_t stream_id,
                                uint32_t status_code);

/* Closes the stream with status 0 when both shut bits are set and returns
 * the close result; otherwise 0. */
int quilex_session_close_stream_if_shut_rdwr(
    quilex_session *session, quilex_stream *stream);

/* Closes, in list order, every stream the named stream lists as pushed for
 * it (already closed ones are skipped).  The named stream stays open. */
void quilex_session_close_pushed_streams(quilex_session *session,
                                         int32_t stream_id,
                                         uint32_t status_code);

/* 1 when this endpoint would open stream_id (odd on a client, even and
 * nonzero on a server), else 0.  Inline: every DATA frame asks it, on both
 * sides. */
inline int quilex_session_is_my_stream_id(const quilex_session *session,
                                          int32_t stream_id) {
  if (stream_id == 0) return 0;
  // The remainder keeps the sign of the ID: -1 for negative odd IDs, which
  // therefore belong to neither side.
  int32_t r = stream_id % 2;
  return session->is_server ? (r == 0) : (r == 1);
}

/* The open stream with that ID, or NULL. */
quilex_stream *quilex_session_get_stream(quilex_session *session,
                                         int32_t stream_id);

/* ------------------------------------------------------------------------ */
/* Outbound scheduling                                                      */
/* ------------------------------------------------------------------------ */

/* Queue a session-made control frame.  0 or QUILEX_ERR_NO_MEMORY (nothing
 * queued, nothing leaked). */
int quilex_session_add_rst_stream(quilex_session *session,
                                  int32_t stream_id,
                                  uint32_t status_code);
int quilex_session_add_ping(quilex_session *session,
                            uint32_t unique_id);
int quilex_session_add_goaway(quilex_session *session,
                              int32_t last_good_stream_id,
                              uint32_t status_code);
int quilex_session_add_window_update(quilex_session *session,
                                     int32_t stream_id,
                                     int32_t delta_window_size);

/* The first queued item other than the SYN_STREAMs, whatever the windows
 * say (DATA held back by the connection window counts), or NULL. */
quilex_outbound_item *quilex_session_get_first_non_syn_item(
    quilex_session *session);
/* The item the send path would take next, or NULL: the better of the two
 * queue heads, where a SYN_STREAM competes only while outgoing_streams is
 * below the peer's MAX_CONCURRENT_STREAMS.  Nothing is removed. */
quilex_outbound_item *quilex_session_get_next_ob_item(
    quilex_session *session);
/* The same choice, removed from its queue; the caller owns it. */
quilex_outbound_item *quilex_session_pop_next_ob_item(
    quilex_session *session);

/* ------------------------------------------------------------------------ */
/* Send path                                                                */
/* ------------------------------------------------------------------------ */

/*
 * Asks the DATA record's provider for at most datamax payload bytes, written
 * straight behind an 8-byte DATA head in *buf_ptr (grown as needed), and
 * writes the head.  The length of the packed frame (payload + 8), or
 * QUILEX_ERR_DEFERRED and QUILEX_ERR_TEMPORAL_CALLBACK_FAILURE passed on
 * from the provider, QUILEX_ERR_CALLBACK_FAILURE for any other result out of
 * contract, QUILEX_ERR_NO_MEMORY.  Sets data->eof when the provider reported
 * the end.
 */
ssize_t quilex_session_pack_data(quilex_session *session,
                                 uint8_t **buf_ptr,
                                 size_t *buflen_ptr,
                                 size_t datamax,
                                 quilex_data *data);

/* ------------------------------------------------------------------------ */
/* Client certificates (SPDY/3 client)                                      */
/* ------------------------------------------------------------------------ */

/*
 * Decides the CREDENTIAL slot of a SYN_STREAM about to be sent: the slot
 * already holding its origin, 0 when it goes without (no derivable origin,
 * no certificate, no slots, a credential callback unset), or
 * QUILEX_ERR_CREDENTIAL_QUEUED when a CREDENTIAL frame for the origin has
 * just been queued in front of it.  Fatal: QUILEX_ERR_NO_MEMORY, and
 * QUILEX_ERR_CALLBACK_FAILURE when a credential callback reports sizes that
 * no CREDENTIAL frame can carry.
 */
int quilex_session_prep_credential(quilex_session *session,
                                   quilex_syn_stream *frame);

/* ------------------------------------------------------------------------ */
/* Settings                                                                 */
/* ------------------------------------------------------------------------ */

/* Records the values this endpoint announces: local_settings[id] = value for
 * every entry in order.  Every settings_id must be 1..QUILEX_SETTINGS_MAX
 * (assertion). */
void quilex_session_update_local_settings(
    quilex_session *session, quilex_settings_entry *iv, size_t niv);

namespace quilex::internal {

// Whether flow-control windows are kept with this peer, both ways: the
// peer's send windows bound our DATA, and the peer's use of our receive
// windows is checked.  With flow control (SPDY/3, SPDY/3.1), unless the
// application treats the peer as one that keeps none
// (QUILEX_OPT_UNLIMITED_PEER_WINDOW).
inline bool windows_apply(const quilex_session *session) {
  return session->flow_control != 0 &&
         !(session->option_flags & QUILEX_OPTMASK_UNLIMITED_PEER_WINDOW);
}

// Whether DATA waits for the SPDY/3.1 connection window as a whole.
inline bool data_gated(const quilex_session *session) {
  return windows_apply(session) &&
         (session->flow_control & QUILEX_FLOW_CONNECTION) &&
         session->conn_send_window <= 0;
}

// Whether this endpoint has fewer streams open than the peer allows, so a
// queued SYN_STREAM may leave now.
inline bool below_stream_limit(const quilex_session *session) {
  return session->outgoing_streams <
         session->peer_settings[QUILEX_SETTINGS_MAX_CONCURRENT_STREAMS];
}

// Gives a new item (new_item(), filled in) a fresh sequence and the
// priority its kind gets (the session's own levels of quilex_ob_queue.h for
// PING, CREDENTIAL, SETTINGS and the other session frames, SYN_STREAM its
// pri, stream frames their open stream's priority, else the version's
// lowest), and queues it in the outbound queue, which owns it from then
// on.  Queuing an RST_STREAM for an open stream puts that stream into
// QUILEX_STREAM_CLOSING at once.  urgent puts a stream frame on the
// session's own level; peer_caused counts it against the bound on frames
// the peer makes the session queue.  Never fails: the item was allocated
// whole before.
void queue_item(quilex_session *session, ItemPtr item, bool urgent = false,
                bool peer_caused = false);

// Queues an item that was built before (a DATA item taken off its stream,
// a SYN_STREAM put back behind its CREDENTIAL frame) in its place by
// priority and sequence.  Never fails.
void ob_schedule(quilex_session *session, quilex_outbound_item *item);

// Makes a DATA item that waited on its stream for window ready to send
// again, behind what is waiting on its level.
void ob_activate(quilex_session *session, quilex_outbound_item *item);

// Queues DATA for the stream from a copy of provider.  0 or
// QUILEX_ERR_NO_MEMORY.  The submission API and the send path (a body after
// its SYN_STREAM or SYN_REPLY) both use it.
int queue_data(quilex_session *session, int32_t stream_id, uint8_t flags,
               const quilex_data_provider *provider);

// Queues DATA for the stream whose payload the application writes itself,
// from a copy of writer.  0 or QUILEX_ERR_NO_MEMORY.
int queue_data_writer(quilex_session *session, int32_t stream_id,
                      uint8_t flags, const quilex_data_writer *writer);

// Queues an RST_STREAM that answers an error of the peer: it goes on the
// session's own level, before every stream's traffic.  0 or
// QUILEX_ERR_NO_MEMORY.
int add_error_rst_stream(quilex_session *session, int32_t stream_id,
                         uint32_t status_code);

// Queues the answer to the peer's PING.  Like the RST_STREAMs above, it
// counts among the frames the peer made this session queue.  0 or
// QUILEX_ERR_NO_MEMORY.
int add_ping_answer(quilex_session *session, uint32_t unique_id);

}  // namespace quilex::internal

#endif /* QUILEX_SESSION_H */
