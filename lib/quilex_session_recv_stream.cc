// SPDX-License-Identifier: MIT
/*
 * Handlers of inbound control frames: the stream frames (SYN_STREAM,
 * SYN_REPLY, HEADERS, RST_STREAM) and the connection frames (SETTINGS, PING,
 * GOAWAY, WINDOW_UPDATE, CREDENTIAL).
 *
 * Two tiers of answer to a peer's mistake: a stream error queues RST_STREAM
 * and reports the frame through on_invalid_control_recv_callback
 * (reject_stream_frame); a session error queues GOAWAY PROTOCOL_ERROR and
 * marks the session to stop once it is written (fail_session_protocol).
 * A frame of a framing version other than the session's is ignored by every
 * handler but SYN_STREAM's, which refuses the stream.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "quilex_client_cert.h"
#include "quilex_helper.h"
#include "quilex_map.h"
#include "quilex_outbound_item.h"
#include "quilex_session.h"
#include "quilex_session_recv.h"
#include "quilex_stream.h"

using quilex::internal::is_fatal;

namespace quilex::internal {

int fail_session_protocol(quilex_session *session) {
  return quilex_session_fail_session(session, QUILEX_GOAWAY_PROTOCOL_ERROR);
}

int bound_peer_caused_frames(quilex_session *session) {
  /* A peer that keeps provoking answers (PINGs, frames each worth an
   * RST_STREAM) while never reading would otherwise grow the queue
   * without bound. */
  if (session->ob_queue.peer_caused > session->max_queued_peer_frames) {
    return fail_session_protocol(session);
  }
  return 0;
}

int reject_stream_frame(quilex_session *session, int32_t stream_id, int type,
                        quilex_frame *frame, uint32_t status_code) {
  /* The answer to the peer's error goes before other streams' DATA. */
  const int rv =
      quilex::internal::add_error_rst_stream(session, stream_id, status_code);
  if (rv != 0) {
    return rv;
  }
  if (session->callbacks.on_invalid_control_recv_callback) {
    session->callbacks.on_invalid_control_recv_callback(
        session, type, frame, status_code, session->user_data);
  }
  return bound_peer_caused_frames(session);
}

}  // namespace quilex::internal

namespace {

using quilex::internal::fail_session_protocol;
using quilex::internal::bound_peer_caused_frames;
using quilex::internal::reject_stream_frame;

void notify_recv(quilex_session *session, int type, quilex_frame *frame) {
  if (session->callbacks.on_control_recv_callback) {
    session->callbacks.on_control_recv_callback(session, type, frame,
                                                session->user_data);
  }
}

void notify_invalid(quilex_session *session, int type, quilex_frame *frame,
                    uint32_t status_code) {
  if (session->callbacks.on_invalid_control_recv_callback) {
    session->callbacks.on_invalid_control_recv_callback(
        session, type, frame, status_code, session->user_data);
  }
}

void notify_request(quilex_session *session, int32_t stream_id) {
  if (session->callbacks.on_request_recv_callback) {
    session->callbacks.on_request_recv_callback(session, stream_id,
                                                session->user_data);
  }
}

bool foreign_version(const quilex_session *session, const quilex_frame *frame) {
  return frame->common.hd.version != session->wire_version;
}

/* The peer has finished sending on the stream: shut it for reading and close
 * it when this endpoint is done too. */
int shut_rd_and_close(quilex_session *session, quilex_stream *stream) {
  quilex_stream_shutdown(stream, QUILEX_SHUT_RD);
  const int rv = quilex_session_close_stream_if_shut_rdwr(session, stream);
  /* The stream was just looked up, so closing it cannot miss. */
  QUILEX_ASSERT(rv == 0);
  return 0;
}

/* Re-queues DATA parked on the stream for lack of window once its window is
 * positive again.  Always 0: queuing allocates nothing. */
int push_back_deferred(quilex_session *session, quilex_stream *stream) {
  if (stream->deferred_data == nullptr ||
      (stream->deferred_flags & QUILEX_DEFERRED_FLOW_CONTROL) == 0 ||
      stream->send_window <= 0) {
    return 0;
  }
  quilex_outbound_item *item = stream->deferred_data;
  quilex_stream_detach_deferred_data(stream);
  quilex::internal::ob_activate(session, item);
  return 0;
}

int update_initial_window_size_visitor(quilex_map_entry *entry, void *ptr) {
  return quilex_update_initial_window_size_func(
      reinterpret_cast<quilex_stream *>(entry),
      static_cast<quilex_window_size_change *>(ptr));
}

}  // namespace

/* ------------------------------------------------------------------------ */
/* Stream control frames                                                    */
/* ------------------------------------------------------------------------ */

int quilex_session_on_syn_stream_received(quilex_session *session,
                                          quilex_frame *frame) {
  quilex_syn_stream *syn = &frame->syn_stream;
  const int32_t id = syn->stream_id;
  const int32_t last = session->last_peer_stream_id;
  const uint8_t flags = syn->hd.flags;

  /* After a GOAWAY either way, or once failing, new streams are not
   * answered at all. */
  if (session->goaway_state != 0) {
    return 0;
  }
  /* A repeated ID is a stream error; this test comes first, so a first
   * SYN_STREAM with ID 0 is only refused. */
  if (id == last) {
    return reject_stream_frame(session, id, QUILEX_SYN_STREAM, frame,
                               QUILEX_PROTOCOL_ERROR);
  }
  /* Stream IDs of the peer must be of its parity and strictly increasing
   * (SPDY/3 section 2.3.2); anything else breaks the whole connection. */
  if (id == 0 || quilex_session_is_my_stream_id(session, id) || last >= id) {
    notify_invalid(session, QUILEX_SYN_STREAM, frame, QUILEX_PROTOCOL_ERROR);
    return fail_session_protocol(session);
  }
  session->last_peer_stream_id = id;

  if (foreign_version(session, frame)) {
    return reject_stream_frame(session, id, QUILEX_SYN_STREAM, frame,
                               QUILEX_UNSUPPORTED_VERSION);
  }
  quilex_stream *assoc = nullptr;
  if (!session->is_server) {
    /* Only a server push reaches a client: unidirectional and associated
     * with one of the client's open streams. */
    if (syn->assoc_stream_id == 0) {
      return reject_stream_frame(session, id, QUILEX_SYN_STREAM, frame,
                                 QUILEX_INVALID_STREAM);
    }
    assoc = quilex_session_get_stream(session, syn->assoc_stream_id);
    if ((flags & QUILEX_FLAG_UNIDIRECTIONAL) == 0 || assoc == nullptr) {
      return reject_stream_frame(session, id, QUILEX_SYN_STREAM, frame,
                                 QUILEX_PROTOCOL_ERROR);
    }
  } else if (syn->assoc_stream_id != 0 ||
             (flags & QUILEX_FLAG_UNIDIRECTIONAL) != 0) {
    return reject_stream_frame(session, id, QUILEX_SYN_STREAM, frame,
                               QUILEX_PROTOCOL_ERROR);
  }
  if (session->incoming_streams >=
      session->local_settings[QUILEX_SETTINGS_MAX_CONCURRENT_STREAMS]) {
    return reject_stream_frame(session, id, QUILEX_SYN_STREAM, frame,
                               QUILEX_REFUSED_STREAM);
  }

  const uint8_t both = QUILEX_FLAG_FIN | QUILEX_FLAG_UNIDIRECTIONAL;
  if ((flags & both) != both) {
    quilex_stream *stream = quilex_session_open_stream(
        session, id, flags, syn->pri, QUILEX_STREAM_OPENING, nullptr);
    if (stream == nullptr) {
      /* The ID is new (it is above every ID the peer used), so only memory
       * can be missing. */
      return QUILEX_ERR_NO_MEMORY;
    }
    if (assoc != nullptr) {
      /* Remember the push on its request, so that cancelling the request
       * also ends what was pushed for it. */
      const int rv = quilex_stream_add_pushed_stream(assoc, id);
      if (rv != 0) {
        return rv;
      }
    }
    if (flags & QUILEX_FLAG_FIN) {
      quilex_stream_shutdown(stream, QUILEX_SHUT_RD);
    }
    if (flags & QUILEX_FLAG_UNIDIRECTIONAL) {
      quilex_stream_shutdown(stream, QUILEX_SHUT_WR);
    }
  }
  notify_recv(session, QUILEX_SYN_STREAM, frame);
  if (flags & QUILEX_FLAG_FIN) {
    notify_request(session, id);
    if ((flags & both) == both && session->callbacks.on_stream_close_callback) {
      /* Opened and finished at once: no stream record ever existed. */
      session->callbacks.on_stream_close_callback(session, id, 0,
                                                  session->user_data);
    }
  }
  return 0;
}

int quilex_session_on_syn_reply_received(quilex_session *session,
                                         quilex_frame *frame) {
  if (foreign_version(session, frame)) {
    return 0;
  }
  const int32_t id = frame->syn_reply.stream_id;
  quilex_stream *stream = quilex_session_get_stream(session, id);
  if (stream == nullptr || (stream->shut_flags & QUILEX_SHUT_RD) ||
      !quilex_session_is_my_stream_id(session, id)) {
    return reject_stream_frame(session, id, QUILEX_SYN_REPLY, frame,
                               QUILEX_PROTOCOL_ERROR);
  }
  switch (stream->state) {
    case QUILEX_STREAM_OPENING:
      stream->state = QUILEX_STREAM_OPENED;
      notify_recv(session, QUILEX_SYN_REPLY, frame);
      if (frame->syn_reply.hd.flags & QUILEX_FLAG_FIN) {
        return shut_rd_and_close(session, stream);
      }
      return 0;
    case QUILEX_STREAM_CLOSING:
      /* We reset it already; the reply crossed our RST_STREAM. */
      return 0;
    default:
      /* A second reply.  SPDY/3 has a status for it, SPDY/2 does not. */
      return reject_stream_frame(session, id, QUILEX_SYN_REPLY, frame,
                                 session->wire_version == QUILEX_PROTO_SPDY3
                                     ? QUILEX_STREAM_IN_USE
                                     : QUILEX_PROTOCOL_ERROR);
  }
}

int quilex_session_on_headers_received(quilex_session *session,
                                       quilex_frame *frame) {
  if (foreign_version(session, frame)) {
    return 0;
  }
  const int32_t id = frame->headers.stream_id;
  const bool fin = (frame->headers.hd.flags & QUILEX_FLAG_FIN) != 0;
  quilex_stream *stream = quilex_session_get_stream(session, id);
  if (stream == nullptr || (stream->shut_flags & QUILEX_SHUT_RD)) {
    return reject_stream_frame(session, id, QUILEX_HEADERS, frame,
                               QUILEX_PROTOCOL_ERROR);
  }
  if (stream->state == QUILEX_STREAM_CLOSING) {
    return 0;
  }
  if (quilex_session_is_my_stream_id(session, id)) {
    /* On our own stream HEADERS may only follow the SYN_REPLY. */
    if (stream->state != QUILEX_STREAM_OPENED) {
      return reject_stream_frame(session, id, QUILEX_HEADERS, frame,
                                 QUILEX_PROTOCOL_ERROR);
    }
    notify_recv(session, QUILEX_HEADERS, frame);
    return fin ? shut_rd_and_close(session, stream) : 0;
  }
  notify_recv(session, QUILEX_HEADERS, frame);
  if (fin) {
    notify_request(session, id);
    /* The callback may not close streams, but look again all the same. */
    stream = quilex_session_get_stream(session, id);
    if (stream != nullptr) {
      return shut_rd_and_close(session, stream);
    }
  }
  return 0;
}

int quilex_session_on_rst_stream_received(quilex_session *session,
                                          quilex_frame *frame) {
  if (foreign_version(session, frame)) {
    return 0;
  }
  const int32_t id = frame->rst_stream.stream_id;
  const uint32_t status = frame->rst_stream.status_code;
  notify_recv(session, QUILEX_RST_STREAM, frame);
  if (session->is_server && !quilex_session_is_my_stream_id(session, id) &&
      status == QUILEX_CANCEL) {
    /* The client gave up its request: what was pushed for it is moot. */
    quilex_session_close_pushed_streams(session, id, QUILEX_CANCEL);
  }
  /* A reset of a stream that does not exist (never opened, or closed
   * already) changes nothing. */
  quilex_session_close_stream(session, id, status);
  return 0;
}

/* ------------------------------------------------------------------------ */
/* Connection control frames                                                */
/* ------------------------------------------------------------------------ */

int quilex_update_initial_window_size_func(quilex_stream *stream,
                                           quilex_window_size_change *change) {
  quilex_session *session = change->session;
  /* In 64 bits: an initial window raised by nearly 2^31 on a stream whose
   * window is already large (or lowered on one far below zero) would
   * overflow a signed 32-bit sum. */
  const int64_t window = static_cast<int64_t>(stream->send_window) +
                         change->new_window_size - change->old_window_size;
  if (window > INT32_MAX || window < INT32_MIN) {
    /* The stream's window cannot be represented: end the stream, keep the
     * connection (SPDY/3 section 2.6.8 FLOW_CONTROL_ERROR). */
    if (stream->state == QUILEX_STREAM_CLOSING) {
      return 0;
    }
    const int rv = quilex::internal::add_error_rst_stream(
        session, stream->stream_id, QUILEX_FLOW_CONTROL_ERROR);
    return is_fatal(rv) ? rv : 0;
  }
  quilex_stream_update_initial_window_size(stream, change->new_window_size,
                                           change->old_window_size);
  return push_back_deferred(session, stream);
}

int quilex_session_on_settings_received(quilex_session *session,
                                        quilex_frame *frame) {
  if (foreign_version(session, frame)) {
    return 0;
  }
  quilex_settings *settings = &frame->settings;
  bool seen[QUILEX_SETTINGS_MAX + 1] = {};
  for (size_t i = 0; i < settings->niv; ++i) {
    quilex_settings_entry *entry = &settings->iv[i];
    const int32_t id = entry->settings_id;
    if (id <= 0 || id > QUILEX_SETTINGS_MAX || seen[id]) {
      /* Unknown IDs carry nothing for us; for a repeated ID only the first
       * entry counts. */
      continue;
    }
    seen[id] = true;
    switch (id) {
      case QUILEX_SETTINGS_INITIAL_WINDOW_SIZE: {
        const int32_t value = static_cast<int32_t>(entry->value);
        if (entry->value > INT32_MAX) {
          /* No window can be that large: the entry is ignored, neither
           * applied to open streams nor kept for new ones (which would
           * otherwise start with a negative window). */
          break;
        }
        if (session->flow_control != 0) {
          quilex_window_size_change change = {
              session, value,
              static_cast<int32_t>(
                  session->peer_settings[QUILEX_SETTINGS_INITIAL_WINDOW_SIZE])};
          const int rv = quilex_map_each(&session->stream_map,
                                         update_initial_window_size_visitor,
                                         &change);
          if (rv != 0) {
            return rv;
          }
        }
        session->peer_settings[id] = entry->value;
        break;
      }
      case QUILEX_SETTINGS_CLIENT_CERTIFICATE_VECTOR_SIZE:
        if (!session->is_server) {
          /* A CREDENTIAL slot is 16 bits on the wire, but we keep at most
           * 255 origins; the frame shown to the application says so. */
          if (entry->value > 255) {
            entry->value = 255;
          }
          const int rv = quilex_client_cert_vector_resize(
              &session->cert_vector, entry->value);
          if (rv != 0) {
            return rv;
          }
        }
        session->peer_settings[id] = entry->value;
        break;
      default:
        session->peer_settings[id] = entry->value;
        break;
    }
  }
  notify_recv(session, QUILEX_SETTINGS, frame);
  return 0;
}

namespace {

/* Removes id from the PINGs awaiting an answer; whether it was there. */
bool take_outstanding_ping(quilex_session *session, uint32_t id) {
  uint32_t *pings = session->outstanding_pings;
  const uint32_t n = session->outstanding_ping_count;
  for (uint32_t i = 0; i < n; ++i) {
    if (pings[i] == id) {
      memmove(pings + i, pings + i + 1, (n - i - 1) * sizeof(pings[0]));
      session->outstanding_ping_count = n - 1;
      return true;
    }
  }
  return false;
}

}  // namespace

int quilex_session_on_ping_received(quilex_session *session,
                                    quilex_frame *frame) {
  if (foreign_version(session, frame)) {
    return 0;
  }
  const uint32_t id = frame->ping.unique_id;
  if (id == 0) {
    return 0;
  }
  if (take_outstanding_ping(session, id)) {
    /* The echo of one of our own PINGs. */
    if (id == session->last_sent_ping_id) {
      session->last_sent_ping_id = 0;
    }
    notify_recv(session, QUILEX_PING, frame);
    return 0;
  }
  /* A client originates odd IDs, a server even ones (SPDY/3 section 2.6.5):
   * a PING of the peer's parity is answered with the same ID. */
  const bool peer_parity = session->is_server ? (id & 1) == 1 : (id & 1) == 0;
  if (!peer_parity) {
    /* Our parity but not the one we wait for: a stale or forged echo. */
    return 0;
  }
  const int rv = quilex::internal::add_ping_answer(session, id);
  notify_recv(session, QUILEX_PING, frame);
  return rv != 0 ? rv : bound_peer_caused_frames(session);
}

namespace {

/* Collects the IDs of this endpoint's open streams above a GOAWAY's
 * last-good-stream-ID. */
struct RefusedStreams {
  quilex_session *session;
  int32_t last_good;
  int32_t *ids; /* NULL while counting; else room for count IDs */
  size_t count;
};

int collect_refused_stream(quilex_map_entry *entry, void *ptr) {
  auto *r = static_cast<RefusedStreams *>(ptr);
  const int32_t id = entry->key;
  if (id > r->last_good && quilex_session_is_my_stream_id(r->session, id)) {
    if (r->ids != nullptr) {
      r->ids[r->count] = id;
    }
    ++r->count;
  }
  return 0;
}

/* A GOAWAY says the peer never processed, and never will, any stream above
 * its last-good-stream-ID: each of this endpoint's streams up there is
 * closed now with REFUSED_STREAM, in ascending order, so that the
 * application knows at once which requests it may retry elsewhere.  The
 * streams at or below stay open and finish normally.  0 or
 * QUILEX_ERR_NO_MEMORY. */
int close_refused_streams(quilex_session *session, int32_t last_good) {
  RefusedStreams r = {session, last_good, nullptr, 0};
  quilex_map_each(&session->stream_map, collect_refused_stream, &r);
  if (r.count == 0) {
    return 0;
  }
  quilex::internal::Vector<int32_t> ids;
  r.ids = ids.ReserveMore(r.count);
  if (r.ids == nullptr) {
    return QUILEX_ERR_NO_MEMORY;
  }
  r.count = 0;
  quilex_map_each(&session->stream_map, collect_refused_stream, &r);
  std::sort(r.ids, r.ids + r.count);
  for (size_t i = 0; i < r.count; ++i) {
    /* A close callback may have closed a later one already. */
    if (quilex_session_get_stream(session, r.ids[i]) != nullptr) {
      quilex_session_close_stream(session, r.ids[i], QUILEX_REFUSED_STREAM);
    }
  }
  return 0;
}

}  // namespace

int quilex_session_on_goaway_received(quilex_session *session,
                                      quilex_frame *frame) {
  if (foreign_version(session, frame)) {
    return 0;
  }
  session->peer_last_good_stream_id = frame->goaway.last_good_stream_id;
  session->goaway_state |= QUILEX_GOAWAY_RECEIVED;
  notify_recv(session, QUILEX_GOAWAY, frame);
  return close_refused_streams(session, frame->goaway.last_good_stream_id);
}

int quilex_session_on_window_update_received(quilex_session *session,
                                             quilex_frame *frame) {
  if (foreign_version(session, frame)) {
    return 0;
  }
  if (session->flow_control == 0) {
    /* SPDY/2 has no flow control. */
    return 0;
  }
  const int32_t id = frame->window_update.stream_id;
  const int64_t delta = frame->window_update.delta_window_size;
  if ((session->flow_control & QUILEX_FLOW_CONNECTION) && id == 0) {
    if (session->conn_send_window + delta > INT32_MAX) {
      /* SPDY/3.1: a connection window beyond 2^31-1 is a session error. */
      notify_invalid(session, QUILEX_WINDOW_UPDATE, frame,
                     QUILEX_PROTOCOL_ERROR);
      return fail_session_protocol(session);
    }
    /* DATA waits for the connection window as a whole, in its places in
     * the outbound queue, and nothing is parked on a stream for it: a
     * positive window lets all of it go again without touching any
     * stream. */
    session->conn_send_window = static_cast<int32_t>(
        session->conn_send_window + delta);
  } else {
    quilex_stream *stream = quilex_session_get_stream(session, id);
    if (stream == nullptr) {
      return 0;
    }
    if (stream->send_window + delta > INT32_MAX) {
      /* SPDY/3 section 2.6.8: a window beyond 2^31-1 ends the stream. */
      return reject_stream_frame(session, id, QUILEX_WINDOW_UPDATE, frame,
                                 QUILEX_FLOW_CONTROL_ERROR);
    }
    stream->send_window = static_cast<int32_t>(stream->send_window + delta);
    const int rv = push_back_deferred(session, stream);
    if (rv != 0) {
      return rv;
    }
  }
  notify_recv(session, QUILEX_WINDOW_UPDATE, frame);
  return 0;
}

int quilex_session_on_credential_received(quilex_session *session,
                                          quilex_frame *frame) {
  if (foreign_version(session, frame)) {
    return 0;
  }
  /* A server could match certificates against origins here; this engine
   * leaves verification to the application. */
  notify_recv(session, QUILEX_CREDENTIAL, frame);
  return 0;
}
