// SPDX-License-Identifier: MIT
/*
 * Inbound DATA and the receiving side of flow control.
 *
 * The session counts the DATA bytes it received and has not acknowledged
 * yet, per stream (SPDY/3 and SPDY/3.1) and for the connection (SPDY/3.1),
 * and acknowledges them with WINDOW_UPDATE: automatically once a counter
 * reaches half its window, or when the application reports consumed bytes
 * (manual consume mode), or not at all (manual window update mode, where the
 * application submits WINDOW_UPDATE itself).  One frame acknowledges all
 * bytes counted since the last one.
 *
 * The peer's use of the windows is policed too: DATA past what this
 * endpoint allowed (its initial window plus the WINDOW_UPDATEs it wrote),
 * by more than the slack the application tolerates, resets the stream, or
 * on the connection fails the session.
 */
#include <stdint.h>

#include "quilex_helper.h"
#include "quilex_session.h"
#include "quilex_session_recv.h"
#include "quilex_stream.h"

using quilex::internal::is_fatal;

namespace {

using quilex::internal::fail_session_protocol;
using quilex::internal::add_error_rst_stream;

bool manual_acknowledgement(const quilex_session *session) {
  return (session->option_flags & (QUILEX_OPTMASK_MANUAL_WINDOW_UPDATE |
                                   QUILEX_OPTMASK_MANUAL_CONSUME)) != 0;
}

/* The stream receive window is the INITIAL_WINDOW_SIZE this endpoint
 * announced; its half is the acknowledgement threshold. */
int32_t stream_recv_window(const quilex_session *session) {
  const uint32_t w =
      session->local_settings[QUILEX_SETTINGS_INITIAL_WINDOW_SIZE];
  return w > INT32_MAX ? INT32_MAX : static_cast<int32_t>(w);
}

/* Counts n received bytes on *counter (stream_id 0: the connection) and, in
 * automatic mode, acknowledges them once half the window is reached.
 * 0 or the result of queueing (WINDOW_UPDATE or, on overflow, GOAWAY). */
int track_received_data(quilex_session *session, int32_t *counter,
                        int32_t stream_id, int32_t n, int32_t window) {
  if (*counter > INT32_MAX - n) {
    return fail_session_protocol(session);
  }
  *counter += n;
  if (!manual_acknowledgement(session) && *counter >= window / 2) {
    const int rv = quilex_session_add_window_update(session, stream_id, *counter);
    if (rv == 0) {
      *counter = 0;
    }
    return rv;
  }
  return 0;
}

/* Counts n consumed bytes on *consumed and, once half the window is
 * consumed, acknowledges them and takes them off *counter. */
int track_consumed_data(quilex_session *session, int32_t *consumed,
                        int32_t *counter, int32_t stream_id, int32_t n,
                        int32_t window) {
  if (*consumed > INT32_MAX - n) {
    return fail_session_protocol(session);
  }
  *consumed += n;
  if (*consumed >= window / 2) {
    const int rv =
        quilex_session_add_window_update(session, stream_id, *consumed);
    if (rv == 0) {
      /* An application that reports more than it received cannot drive
       * the counter below zero. */
      *counter -= *consumed < *counter ? *consumed : *counter;
      *consumed = 0;
    }
    return rv;
  }
  return 0;
}

int fatal_or_zero(int rv) { return is_fatal(rv) ? rv : 0; }

}  // namespace

namespace quilex::internal {

bool data_admitted(quilex_session *session, const quilex_stream *stream) {
  if (stream == nullptr || (stream->shut_flags & QUILEX_SHUT_RD)) {
    return false;
  }
  if (quilex_session_is_my_stream_id(session, stream->stream_id)) {
    /* On our own stream DATA may only follow the SYN_REPLY. */
    return stream->state == QUILEX_STREAM_OPENED;
  }
  return stream->state != QUILEX_STREAM_CLOSING;
}

}  // namespace quilex::internal

namespace {

/* Accounts a piece of DATA within the windows and, for an admitted frame,
 * hands it to the application.  stream: the frame's open stream or NULL.
 * 0 or a fatal error. */
int deliver_piece(quilex_session *session, uint8_t flags, int32_t stream_id,
                  quilex_stream *stream, const uint8_t *piece, size_t n,
                  bool refused, bool last_piece) {
  /* One piece is at most one frame's payload: 24 bits. */
  QUILEX_ASSERT(n <= 0xffffff);
  const int32_t len = static_cast<int32_t>(n);
  int rv;
  if (session->flow_control & QUILEX_FLOW_CONNECTION) {
    /* Every DATA byte uses the connection window, whether its stream takes
     * it or not. */
    rv = track_received_data(session, &session->conn_recv_data_length, 0, len,
                             QUILEX_CONNECTION_RECV_WINDOW_SIZE);
    if (is_fatal(rv)) {
      return rv;
    }
  }
  if (refused) {
    /* No application will ever consume these bytes, so in manual consume
     * mode the connection window is reopened for them right away. */
    if ((session->option_flags & QUILEX_OPTMASK_MANUAL_CONSUME) &&
        (session->flow_control & QUILEX_FLOW_CONNECTION)) {
      rv = track_consumed_data(session, &session->conn_consumed,
                               &session->conn_recv_data_length, 0, len,
                               QUILEX_CONNECTION_RECV_WINDOW_SIZE);
      return fatal_or_zero(rv);
    }
    return 0;
  }
  if (session->flow_control != 0 && stream != nullptr &&
      !(last_piece && (flags & QUILEX_FLAG_FIN))) {
    /* The piece that ends the stream's input needs no acknowledgement: the
     * peer will not send on it again. */
    rv = track_received_data(session, &stream->recv_data_length, stream_id,
                             len, stream_recv_window(session));
    if (is_fatal(rv)) {
      return rv;
    }
  }
  if (session->callbacks.on_data_chunk_recv_callback) {
    session->callbacks.on_data_chunk_recv_callback(
        session, flags, stream_id, piece, n, session->user_data);
  }
  return 0;
}

}  // namespace

namespace quilex::internal {

int handle_data_piece(quilex_session *session, uint8_t flags,
                      int32_t stream_id, quilex_stream *stream,
                      const uint8_t *piece, size_t n, bool refused,
                      bool last_piece) {
  if (!quilex::internal::windows_apply(session)) {
    return deliver_piece(session, flags, stream_id, stream, piece, n, refused,
                         last_piece);
  }
  /* How much of the piece the windows allow, slack included.  The part
   * within them is delivered whatever the split of the frame, so the
   * application sees the same bytes however the input arrives. */
  const int64_t slack = session->recv_window_slack;
  const int64_t len = static_cast<int64_t>(n);
  int64_t conn_allowed = INT64_MAX;
  if (session->flow_control & QUILEX_FLOW_CONNECTION) {
    conn_allowed = session->conn_recv_window_left + slack;
  }
  const int64_t stream_allowed = stream ? stream->recv_window_left + slack : INT64_MAX;
  const int64_t allowed = conn_allowed < stream_allowed ? conn_allowed : stream_allowed;
  const int64_t ok = len <= allowed ? len : (allowed > 0 ? allowed : 0);
  if (session->flow_control & QUILEX_FLOW_CONNECTION) {
    session->conn_recv_window_left -= ok;
  }
  if (stream != nullptr) {
    stream->recv_window_left -= ok;
  }
  if (ok > 0) {
    const int rv = deliver_piece(session, flags, stream_id, stream, piece,
                                 static_cast<size_t>(ok), refused,
                                 last_piece && ok == len);
    if (rv != 0 || ok == len) {
      return rv;
    }
  }
  if (ok == len) {
    return 0;
  }
  if (conn_allowed <= stream_allowed) {
    /* Past the connection window: nothing more of this peer's DATA is
     * taken. */
    return fatal_or_zero(fail_session_protocol(session));
  }
  /* Past the stream's window: the stream is reset (it closes with
   * FLOW_CONTROL_ERROR once the RST_STREAM is out) and the rest of the
   * frame is skipped like DATA for a closing stream. */
  session->inbound.recv_state = QUILEX_INBOUND_SKIP_PAYLOAD;
  return fatal_or_zero(
      add_error_rst_stream(session, stream_id, QUILEX_FLOW_CONTROL_ERROR));
}

}  // namespace quilex::internal

int quilex_session_on_data_received(quilex_session *session, uint8_t flags,
                                    int32_t length, int32_t stream_id,
                                    quilex_stream *stream) {
  if (stream == nullptr) {
    return 0;
  }
  if (stream->shut_flags & QUILEX_SHUT_RD) {
    /* DATA after the peer's FIN breaks the protocol, unless we reset the
     * stream and the frames only crossed our RST_STREAM. */
    if (stream->state == QUILEX_STREAM_CLOSING) {
      return 0;
    }
    return fail_session_protocol(session);
  }
  const bool own = quilex_session_is_my_stream_id(session, stream_id);
  if (stream->state == QUILEX_STREAM_CLOSING) {
    return 0;
  }
  if (own && stream->state != QUILEX_STREAM_OPENED) {
    /* DATA on our stream before its SYN_REPLY. */
    return fail_session_protocol(session);
  }
  if (session->callbacks.on_data_recv_callback) {
    session->callbacks.on_data_recv_callback(session, flags, stream_id, length,
                                             session->user_data);
  }
  if (flags & QUILEX_FLAG_FIN) {
    if (!own) {
      if (session->callbacks.on_request_recv_callback) {
        session->callbacks.on_request_recv_callback(session, stream_id,
                                                    session->user_data);
      }
    }
    /* The callbacks may have closed the stream (a send from inside one);
     * closing clears the inbound record's pointer. */
    stream = session->inbound.data_stream;
    if (stream != nullptr) {
      quilex_stream_shutdown(stream, QUILEX_SHUT_RD);
      quilex_session_close_stream_if_shut_rdwr(session, stream);
    }
  }
  return 0;
}

int quilex_session_consume(quilex_session *session, int32_t stream_id,
                           size_t size) {
  if (stream_id == 0) {
    return QUILEX_ERR_INVALID_ARGUMENT;
  }
  if ((session->option_flags & QUILEX_OPTMASK_MANUAL_CONSUME) == 0) {
    return QUILEX_ERR_INVALID_STATE;
  }
  if (size > INT32_MAX) {
    /* The counters are 31-bit quantities; such a report cannot be right. */
    return QUILEX_ERR_INVALID_ARGUMENT;
  }
  const int32_t n = static_cast<int32_t>(size);
  if (session->flow_control & QUILEX_FLOW_CONNECTION) {
    const int rv = track_consumed_data(session, &session->conn_consumed,
                                       &session->conn_recv_data_length, 0, n,
                                       QUILEX_CONNECTION_RECV_WINDOW_SIZE);
    if (is_fatal(rv)) {
      return rv;
    }
  }
  if (session->flow_control & QUILEX_FLOW_STREAM) {
    quilex_stream *stream = quilex_session_get_stream(session, stream_id);
    if (stream == nullptr) {
      /* Closed meanwhile: only the connection window still matters. */
      return 0;
    }
    const int rv = track_consumed_data(session, &stream->consumed,
                                       &stream->recv_data_length, stream_id, n,
                                       stream_recv_window(session));
    if (is_fatal(rv)) {
      return rv;
    }
  }
  return 0;
}

int32_t quilex_session_get_stream_recv_data_length(quilex_session *session,
                                                   int32_t stream_id) {
  const quilex_stream *stream = quilex_session_get_stream(session, stream_id);
  if (stream == nullptr) {
    return -1;
  }
  return session->flow_control == 0 ? 0 : stream->recv_data_length;
}

int32_t quilex_session_get_recv_data_length(quilex_session *session) {
  return (session->flow_control & QUILEX_FLOW_CONNECTION)
             ? session->conn_recv_data_length
             : 0;
}
