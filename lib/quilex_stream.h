// SPDX-License-Identifier: MIT
/*
 * quilex_stream: one SPDY stream inside a session.
 *
 * A stream record carries the stream's ID and state, which of its two
 * directions are shut, its priority, its send window, the DATA item parked
 * on it while it cannot send, the streams pushed in association with it and
 * the application's pointer for it.  Streams live in the session's stream
 * map (the map entry comes first so a found entry is the stream); only the
 * session engine opens and closes them (quilex_session_open_stream and
 * quilex_session_close_stream in quilex_session.h).
 */
#ifndef QUILEX_STREAM_H
#define QUILEX_STREAM_H

#include <stddef.h>
#include <stdint.h>

#include <quilex/quilex.h>

#include "quilex_helper.h"
#include "quilex_map.h"

struct quilex_outbound_item;

typedef enum {
  /* This endpoint packed the SYN_STREAM but has not finished writing it. */
  QUILEX_STREAM_INITIAL = 0,
  /* SYN_STREAM sent (our stream) or received (the peer's); no SYN_REPLY. */
  QUILEX_STREAM_OPENING = 1,
  /* SYN_REPLY received (our stream) or sent (the peer's stream). */
  QUILEX_STREAM_OPENED = 2,
  /* An RST_STREAM for the stream is queued; it only waits to be closed. */
  QUILEX_STREAM_CLOSING = 3
} quilex_stream_state;

/* Shut bits: only ever added; with both set the stream is closed. */
typedef enum {
  QUILEX_SHUT_NONE = 0,
  QUILEX_SHUT_RD = 0x01, /* nothing more will be received */
  QUILEX_SHUT_WR = 0x02, /* nothing more will be sent */
  QUILEX_SHUT_RDWR = QUILEX_SHUT_RD | QUILEX_SHUT_WR
} quilex_shut_flag;

/* Why deferred_data is parked (meaningful only while it is set). */
typedef enum {
  /* The data provider returned QUILEX_ERR_DEFERRED: waits for
   * quilex_session_resume_data(). */
  QUILEX_DEFERRED_NONE = 0,
  /* No send window: waits for a WINDOW_UPDATE or a larger initial window. */
  QUILEX_DEFERRED_FLOW_CONTROL = 0x01
} quilex_deferred_flag;

typedef struct quilex_stream {
  quilex_map_entry map_entry; /* key = stream ID; must stay first */
  /* IDs pushed for this stream, in order. */
  quilex::internal::Vector<int32_t, 5> pushed;
  void *stream_user_data;     /* the application's; never freed here */
  /* The DATA item parked on this stream, owned while parked; or NULL. */
  struct quilex_outbound_item *deferred_data;
  /* The DATA items queued for, parked on or being written for this stream,
   * linked through their stream_next; not owned (each item's holder owns
   * it).  They point back at the stream until it closes. */
  struct quilex_outbound_item *data_items;
  int state; /* quilex_stream_state */
  int32_t stream_id;
  /* DATA payload bytes this endpoint may still send; may go negative when
   * the peer lowers its initial window. */
  int32_t send_window;
  /* DATA payload bytes received and not yet acknowledged by WINDOW_UPDATE. */
  int32_t recv_data_length;
  /* What the peer may still send on the stream: the initial window this
   * endpoint announced plus every WINDOW_UPDATE delta it has written, minus
   * the DATA received.  Below minus the slack the peer broke the window. */
  int64_t recv_window_left;
  /* Bytes the application consumed and not yet acknowledged (manual
   * consume mode). */
  int32_t consumed;
  uint8_t open_flags;     /* flags of the SYN_STREAM that opened the stream */
  uint8_t priority;       /* 0 is highest; stream frames inherit it */
  uint8_t shut_flags;     /* quilex_shut_flag bits */
  uint8_t deferred_flags; /* quilex_deferred_flag */
} quilex_stream;

/* Fills a new record (its pushed list empty) with its initial values;
 * allocates nothing. */
void quilex_stream_init(quilex_stream *stream, int32_t stream_id,
                        uint8_t flags, uint8_t pri,
                        int initial_state,
                        int32_t initial_window_size,
                        void *stream_user_data);

/* Frees the pushed list and releases the parked DATA item with its record.
 * The stream record itself stays its holder's. */
void quilex_stream_free(quilex_stream *stream);

/* Adds a shut bit (QUILEX_SHUT_RD or QUILEX_SHUT_WR). */
void quilex_stream_shutdown(quilex_stream *stream, int flag);

/* Appends stream_id to the pushed list (capacity 5, 10, 20, ...).  0, or
 * QUILEX_ERR_NO_MEMORY with the list as it was. */
int quilex_stream_add_pushed_stream(quilex_stream *stream,
                                    int32_t stream_id);

/* Parks a DATA item on the stream (the stream owns it from now on) with the
 * reason QUILEX_DEFERRED_NONE or QUILEX_DEFERRED_FLOW_CONTROL.  The stream
 * must not already hold one (checked by an assertion). */
void quilex_stream_defer_data(quilex_stream *stream,
                              struct quilex_outbound_item *item,
                              uint8_t flags);

/* Forgets the parked item without releasing it (the caller has just handed
 * it to a queue). */
void quilex_stream_detach_deferred_data(quilex_stream *stream);

/* Adds new_initial_window_size - old_initial_window_size to send_window, so
 * bytes already in flight stay accounted.  The sum saturates at the int32_t
 * range instead of overflowing. */
void quilex_stream_update_initial_window_size(
    quilex_stream *stream, int32_t new_initial_window_size,
    int32_t old_initial_window_size);

#endif /* QUILEX_STREAM_H */
