// SPDX-License-Identifier: MIT
// The sending side of the session engine: outbound scheduling (which item
// goes next and at what priority), the send loop that turns items into bytes
// for the application's send callback (one frame per call, or several
// gathered into one), DATA chunking under flow control, and DATA frames the
// application writes itself (quilex_data_writer: the library makes the head,
// the application's write callback writes head and payload).
#include <stdlib.h>
#include <string.h>

#include "quilex_frame.h"
#include "quilex_helper.h"
#include "quilex_ob_queue.h"
#include "quilex_session.h"

using quilex::internal::attach_to_stream;
using quilex::internal::detach_from_stream;
using quilex::internal::FrameOut;
using quilex::internal::free_item;
using quilex::internal::is_fatal;
using quilex::internal::ItemKind;
using quilex::internal::ItemPtr;
using quilex::internal::ob_earlier;

namespace {

// The prepare step consumed the item without putting it into the active
// slot: it was dropped, parked on its stream or put back into a queue.
constexpr int kItemConsumed = 1;
// The send callback would block; the active slot keeps its item.
constexpr int kWouldBlock = 2;

// Priorities of the session's own frames (quilex_ob_queue.h).
using quilex::internal::kCredentialPriority;
using quilex::internal::kPingPriority;
using quilex::internal::kSessionPriority;
constexpr int32_t kSettingsPriority = kSessionPriority;
// A SYN_STREAM put back behind the CREDENTIAL frame it caused.
constexpr int32_t kSynAfterCredentialPriority = kSessionPriority;

constexpr size_t kHeadLength = 8;

// The next item, out of the queue (defined with the scheduling below).
quilex_outbound_item *take_next_item(quilex_session *session);
// Whether a DATA item with more to send gives up its turn (defined with the
// scheduling below).
bool passes_turn(quilex_session *session, const quilex_outbound_item *item);


// The open stream of a DATA item.  An item queued before its stream was
// open (DATA for a stream whose SYN_STREAM had not been packed yet) is
// looked up once, here.
quilex_stream *data_stream(quilex_session *session, quilex_outbound_item *item) {
  if (!item->stream) {
    if (quilex_stream *stream =
            quilex_session_get_stream(session, item->data.stream_id)) {
      attach_to_stream(item, stream);
    }
  }
  return item->stream;
}

// The send callbacks of the session, each skipped when its slot is empty.
void notify_before_control_send(quilex_session *session, quilex_frame *frame) {
  if (session->callbacks.before_control_send_callback) {
    session->callbacks.before_control_send_callback(
        session, frame->common.hd.type, frame, session->user_data);
  }
}

void notify_control_send(quilex_session *session, quilex_frame *frame) {
  if (session->callbacks.on_control_send_callback) {
    session->callbacks.on_control_send_callback(session, frame->common.hd.type,
                                                frame, session->user_data);
  }
}

void notify_control_not_send(quilex_session *session, quilex_frame *frame,
                             int error_code) {
  // A WINDOW_UPDATE that cannot go is the session's own bookkeeping; it is
  // dropped without a report.
  if (frame->common.hd.type == QUILEX_WINDOW_UPDATE) return;
  if (session->callbacks.on_control_not_send_callback) {
    session->callbacks.on_control_not_send_callback(
        session, frame->common.hd.type, frame, error_code, session->user_data);
  }
}

// Whether a PING ID has this endpoint's parity (odd for a client, even and
// nonzero for a server), that is, whether it is our own PING and not the
// echo of the peer's.
bool is_my_ping_id(const quilex_session *session, uint32_t unique_id) {
  if (unique_id == 0) return false;
  return session->is_server ? (unique_id % 2 == 0) : (unique_id % 2 == 1);
}

// ---------------------------------------------------------------------------
// DATA

// Whether the stream may still send DATA.  0 or the per-frame error.
int check_data_sendable(quilex_session *session, quilex_stream *stream) {
  if (!stream) return QUILEX_ERR_STREAM_CLOSED;
  if (stream->shut_flags & QUILEX_SHUT_WR) return QUILEX_ERR_STREAM_SEND_CLOSED;
  if (stream->deferred_data) return QUILEX_ERR_DATA_ALREADY_DEFERRED;
  if (quilex_session_is_my_stream_id(session, stream->stream_id)) {
    if (stream->state == QUILEX_STREAM_CLOSING) return QUILEX_ERR_STREAM_CLOSING;
    return 0;
  }
  // On the peer's stream DATA may follow only our SYN_REPLY.
  if (stream->state == QUILEX_STREAM_OPENED) return 0;
  if (stream->state == QUILEX_STREAM_CLOSING) return QUILEX_ERR_STREAM_CLOSING;
  return QUILEX_ERR_INVALID_STREAM_STATE;
}

// Writes the 8-byte DATA head for n payload bytes; flags FIN only on the
// frame that ends the data of a submission that asked for FIN.
void put_data_head(uint8_t *buf, quilex_data *data, size_t n, int eof) {
  uint8_t flags = 0;
  if (eof) {
    data->eof = 1;
    flags = data->flags & QUILEX_FLAG_FIN;
  }
  // 31-bit stream ID, then the 24-bit length whose top byte is overwritten
  // by the flags.
  quilex::internal::put32(buf, static_cast<uint32_t>(data->stream_id) & 0x7fffffffu);
  quilex::internal::put32(buf + 4, static_cast<uint32_t>(n));
  buf[4] = flags;
}

// Asks the DATA record's provider for at most datamax payload bytes,
// written straight behind an 8-byte head at out, and writes the head.  The
// results of quilex_session_pack_data.
ssize_t pack_data(quilex_session *session, const FrameOut &out, size_t datamax,
                  quilex_data *data) {
  // A DATA frame's length field has 24 bits.
  if (datamax > QUILEX_MAX_FRAME_PAYLOAD_LENGTH) {
    datamax = QUILEX_MAX_FRAME_PAYLOAD_LENGTH;
  }
  uint8_t *buf = out.reserve(datamax + kHeadLength);
  if (buf == nullptr) return QUILEX_ERR_NO_MEMORY;
  int eof = 0;
  // The provider writes the payload straight behind the head: no copy.
  ssize_t n = data->provider.read_callback(session, data->stream_id,
                                          buf + kHeadLength, datamax, &eof,
                                          &data->provider.source,
                                          session->user_data);
  if (n == QUILEX_ERR_DEFERRED || n == QUILEX_ERR_TEMPORAL_CALLBACK_FAILURE) {
    return n;
  }
  if (n < 0 || static_cast<size_t>(n) > datamax) {
    return QUILEX_ERR_CALLBACK_FAILURE;
  }
  put_data_head(buf, data, static_cast<size_t>(n), eof);
  return n + static_cast<ssize_t>(kHeadLength);
}

// The size the frame buffer and the header scratch come back at after the
// session went idle and released them: a request's or a response's headers
// and a short body fit, and blocks this small come from the allocator's
// per-thread cache, so sequential request/response traffic, which goes idle
// after nearly every exchange, pays little for the release.  Larger frames
// grow the buffers in whole pages as before.
constexpr size_t kSmallSendBuffer = 1024;

// Makes the header scratch again, small, if the session released it.
bool small_scratch(quilex_session *session) {
  return !session->header_scratch.empty() ||
         session->header_scratch.Init(kSmallSendBuffer);
}

// Where frames are packed: the frame buffer, one frame at a time.  After
// the session went idle (and released it) it comes back small.
FrameOut frame_buffer(quilex_session *session) {
  FrameOut out = FrameOut::into(session->active.frame_buf);
  out.small = kSmallSendBuffer;
  return out;
}

// The next frame of a body the application writes itself: its length
// callback says how many payload bytes go, and only the head is made here
// (the frame buffer always holds at least 8 bytes).  The frame length, or
// the results quilex_session_pack_data gives.
ssize_t size_data_frame(quilex_session *session, quilex_outbound_item *item,
                        size_t datamax) {
  if (datamax > QUILEX_MAX_FRAME_PAYLOAD_LENGTH) {
    datamax = QUILEX_MAX_FRAME_PAYLOAD_LENGTH;
  }
  quilex_data *data = &item->data;
  quilex_data_writer *writer = &item->writer;
  // Only the head is made here, in the frame buffer.
  if (!frame_buffer(session).reserve(kHeadLength)) return QUILEX_ERR_NO_MEMORY;
  int eof = 0;
  ssize_t n = writer->length_callback(session, data->stream_id, datamax, &eof,
                                      &writer->source, session->user_data);
  if (n == QUILEX_ERR_DEFERRED || n == QUILEX_ERR_TEMPORAL_CALLBACK_FAILURE) {
    return n;
  }
  if (n < 0 || static_cast<size_t>(n) > datamax) {
    return QUILEX_ERR_CALLBACK_FAILURE;
  }
  put_data_head(session->active.frame_buf.data(), data, static_cast<size_t>(n), eof);
  return n + static_cast<ssize_t>(kHeadLength);
}

// Packs the next chunk of a DATA item into the frame buffer and makes it the
// active item: at most max_data_payload bytes, and no more than the
// stream's and (SPDY/3.1) the connection's send window.  0 when it is
// active; kItemConsumed when it was parked, put back or dropped (its stream
// reset); a fatal error (the item is then released).
int pack_data_chunk(quilex_session *session, quilex_outbound_item *item,
                    quilex_stream *stream, const FrameOut &out) {
  quilex_data *data = &item->data;
  int64_t length = session->max_data_payload;
  if (quilex::internal::windows_apply(session)) {
    if (stream->send_window <= 0) {
      // Only this stream is blocked: it waits on itself until its window
      // opens again, out of the queue.
      quilex_stream_defer_data(stream, item, QUILEX_DEFERRED_FLOW_CONTROL);
      return kItemConsumed;
    }
    if (stream->send_window < length) length = stream->send_window;
    if (session->flow_control & QUILEX_FLOW_CONNECTION) {
      if (session->conn_send_window <= 0) {
        // The connection window holds back all DATA at once: the item goes
        // back to its place and the whole DATA kind waits for the window.
        quilex::internal::ob_schedule(session, item);
        return kItemConsumed;
      }
      if (session->conn_send_window < length) length = session->conn_send_window;
    }
  }
  // A frame the application writes itself has only its head made here,
  // in the frame buffer, whatever out says.
  ssize_t r = item->writes_itself
                  ? size_data_frame(session, item, static_cast<size_t>(length))
                  : pack_data(session, out, static_cast<size_t>(length), data);
  if (r == QUILEX_ERR_DEFERRED) {
    // The provider ran application code; the item's stream pointer was
    // cleared if that closed the stream.
    stream = item->stream;
    if (!stream || stream->deferred_data) {
      free_item(item);
      return kItemConsumed;
    }
    quilex_stream_defer_data(stream, item, QUILEX_DEFERRED_NONE);
    return kItemConsumed;
  }
  if (r == QUILEX_ERR_TEMPORAL_CALLBACK_FAILURE) {
    // The provider cannot serve this stream: reset only the stream.
    int32_t stream_id = data->stream_id;
    free_item(item);
    int rv = quilex_session_add_rst_stream(session, stream_id,
                                           QUILEX_INTERNAL_ERROR);
    if (rv != 0) return rv;
    return kItemConsumed;
  }
  if (r < 0) {
    free_item(item);
    return static_cast<int>(r);
  }
  session->active.item = item;
  session->active.frame_len = static_cast<size_t>(r);
  session->active.frame_sent = 0;
  return 0;
}

int prep_data(quilex_session *session, quilex_outbound_item *item,
              const FrameOut &out) {
  quilex_stream *stream = data_stream(session, item);
  if (check_data_sendable(session, stream) != 0) {
    // DATA that can no longer go is dropped silently.
    free_item(item);
    return kItemConsumed;
  }
  return pack_data_chunk(session, item, stream, out);
}

// ---------------------------------------------------------------------------
// Control frames

// Headers up to this many pairs are renamed for a SPDY/2 peer in a copy of
// the pointer array on the stack; larger arrays in place.
constexpr size_t kWireNamesOnStack = 64;

// Packs a header frame's nv (*nv_slot) on a SPDY/2 session in SPDY/2 names,
// sorted by those, and leaves it in SPDY/3 names sorted by those whatever
// the result, so every callback and all later code see SPDY/3 names.  pack
// reads the array through *nv_slot.
template <typename Pack>
ssize_t pack_with_wire_names(quilex_session *session, char ***nv_slot,
                             Pack pack) {
  if (session->wire_version != 2) return pack();
  char **nv = *nv_slot;
  size_t n = 0;
  while (nv[n]) ++n;
  if (n > 2 * kWireNamesOnStack) {
    quilex_frame_nv_3to2(nv);
    quilex_frame_nv_sort(nv);
    ssize_t r = pack();
    quilex_frame_nv_2to3(nv);
    quilex_frame_nv_sort(nv);
    return r;
  }
  // The wire order is worked out in a copy of the pointers, so the record's
  // own array keeps its SPDY/3 order and need not be sorted back.
  char *wire[2 * kWireNamesOnStack + 1];
  memcpy(wire, nv, (n + 1) * sizeof(char *));
  quilex::internal::nv_3to2_sorted(wire);
  *nv_slot = wire;
  ssize_t r = pack();
  *nv_slot = nv;
  // Names the application spelt the SPDY/2 way are renamed too, in the
  // order the wire names had, and sorted again; an array without such names
  // was never touched and keeps its order.
  if (quilex_frame_nv_2to3(nv) != 0) {
    memcpy(nv, wire, n * sizeof(char *));
    quilex_frame_nv_2to3(nv);
    quilex_frame_nv_sort(nv);
  }
  return r;
}

ssize_t pack_syn_stream(quilex_session *session, quilex_outbound_item *item,
                        const FrameOut &out) {
  quilex_syn_stream *frame = &item->frame.syn_stream;
  if (session->goaway_state != 0) return QUILEX_ERR_SYN_STREAM_NOT_ALLOWED;
  if (session->next_outgoing_stream_id < 0) return QUILEX_ERR_NO_STREAM_ID;
  if (frame->assoc_stream_id != 0 &&
      !quilex_session_get_stream(session, frame->assoc_stream_id)) {
    return QUILEX_ERR_STREAM_CLOSED;
  }

  // Client certificates: SPDY/3 clients with all three callbacks.
  const quilex_session_callbacks &cb = session->callbacks;
  if (session->wire_version == 3 && !session->is_server &&
      cb.get_credential_proof_callback &&
      cb.get_credential_cert_count_callback && cb.get_credential_cert_callback) {
    int slot = session->cert_vector.size > 0
                   ? quilex_session_prep_credential(session, frame)
                   : 0;
    if (slot == QUILEX_ERR_CREDENTIAL_QUEUED) {
      // The CREDENTIAL (priority -2) goes first, this SYN_STREAM right
      // after it; the item keeps its sequence.
      item->priority = kSynAfterCredentialPriority;
      quilex::internal::ob_schedule(session, item);
      return QUILEX_ERR_CREDENTIAL_QUEUED;
    }
    if (slot < 0) return slot;
    frame->slot = static_cast<uint8_t>(slot);
  }

  // The ID is used up from here on, even if packing fails.  Unsigned
  // arithmetic: past 2^31-1 the ID turns negative and no more streams open.
  int32_t stream_id = session->next_outgoing_stream_id;
  frame->stream_id = stream_id;
  session->next_outgoing_stream_id =
      static_cast<int32_t>(static_cast<uint32_t>(stream_id) + 2u);

  if (!small_scratch(session)) return QUILEX_ERR_NO_MEMORY;
  ssize_t r = pack_with_wire_names(session, &frame->nv, [&] {
    return quilex::internal::pack_syn_stream(
        out, session->header_scratch.data_slot(), session->header_scratch.size_slot(), frame,
        &session->header_deflater);
  });
  if (r < 0) return r;

  if (!quilex_session_open_stream(session, stream_id, frame->hd.flags,
                                  frame->pri, QUILEX_STREAM_INITIAL,
                                  item->follow.stream_user_data)) {
    return QUILEX_ERR_NO_MEMORY;
  }
  if (frame->assoc_stream_id != 0) {
    // A server push: list it on its request, so that a client's CANCEL of
    // the request also ends what was pushed for it.  The request was found
    // above; look again all the same, since the credential step in between
    // runs application callbacks.
    quilex_stream *assoc =
        quilex_session_get_stream(session, frame->assoc_stream_id);
    if (assoc) {
      int rv = quilex_stream_add_pushed_stream(assoc, stream_id);
      if (rv != 0) return rv;
    }
  }
  return r;
}

ssize_t pack_syn_reply(quilex_session *session, quilex_syn_reply *frame,
                       const FrameOut &out) {
  quilex_stream *stream = quilex_session_get_stream(session, frame->stream_id);
  if (!stream) return QUILEX_ERR_STREAM_CLOSED;
  if (stream->shut_flags & QUILEX_SHUT_WR) return QUILEX_ERR_STREAM_SEND_CLOSED;
  if (quilex_session_is_my_stream_id(session, frame->stream_id)) {
    return QUILEX_ERR_INVALID_STREAM_ID;
  }
  if (stream->state == QUILEX_STREAM_CLOSING) return QUILEX_ERR_STREAM_CLOSING;
  if (stream->state != QUILEX_STREAM_OPENING) {
    return QUILEX_ERR_INVALID_STREAM_STATE;
  }
  if (!small_scratch(session)) return QUILEX_ERR_NO_MEMORY;
  return pack_with_wire_names(session, &frame->nv, [&] {
    return quilex::internal::pack_syn_reply(
        out, session->header_scratch.data_slot(), session->header_scratch.size_slot(), frame,
        &session->header_deflater);
  });
}

ssize_t pack_headers(quilex_session *session, quilex_headers *frame,
                     const FrameOut &out) {
  quilex_stream *stream = quilex_session_get_stream(session, frame->stream_id);
  if (!stream) return QUILEX_ERR_STREAM_CLOSED;
  if (stream->shut_flags & QUILEX_SHUT_WR) return QUILEX_ERR_STREAM_SEND_CLOSED;
  if (stream->state == QUILEX_STREAM_CLOSING) return QUILEX_ERR_STREAM_CLOSING;
  if (!quilex_session_is_my_stream_id(session, frame->stream_id) &&
      stream->state != QUILEX_STREAM_OPENED) {
    return QUILEX_ERR_INVALID_STREAM_STATE;
  }
  if (!small_scratch(session)) return QUILEX_ERR_NO_MEMORY;
  return pack_with_wire_names(session, &frame->nv, [&] {
    return quilex::internal::pack_headers(
        out, session->header_scratch.data_slot(), session->header_scratch.size_slot(), frame,
        &session->header_deflater);
  });
}

ssize_t pack_window_update(quilex_session *session,
                           quilex_window_update *frame, const FrameOut &out) {
  if (!(frame->stream_id == 0 &&
        (session->flow_control & QUILEX_FLOW_CONNECTION))) {
    quilex_stream *stream =
        quilex_session_get_stream(session, frame->stream_id);
    if (!stream) return QUILEX_ERR_STREAM_CLOSED;
    if (stream->state == QUILEX_STREAM_CLOSING) {
      return QUILEX_ERR_STREAM_CLOSING;
    }
  }
  return quilex::internal::pack_window_update(out, frame);
}

// Checks and packs a control item into the frame buffer.  The frame length,
// a per-frame error, a fatal error, or QUILEX_ERR_CREDENTIAL_QUEUED when the
// item went back into its queue.
ssize_t pack_control(quilex_session *session, quilex_outbound_item *item,
                     const FrameOut &out) {
  quilex_frame *frame = &item->frame;
  switch (frame->common.hd.type) {
    case QUILEX_SYN_STREAM:
      return pack_syn_stream(session, item, out);
    case QUILEX_SYN_REPLY:
      return pack_syn_reply(session, &frame->syn_reply, out);
    case QUILEX_HEADERS:
      return pack_headers(session, &frame->headers, out);
    case QUILEX_WINDOW_UPDATE:
      return pack_window_update(session, &frame->window_update, out);
    case QUILEX_GOAWAY:
      if (session->goaway_state & QUILEX_GOAWAY_SENT) {
        return QUILEX_ERR_GOAWAY_ALREADY_SENT;
      }
      return quilex::internal::pack_goaway(out, &frame->goaway);
    case QUILEX_RST_STREAM:
      return quilex::internal::pack_rst_stream(out, &frame->rst_stream);
    case QUILEX_SETTINGS:
      return quilex::internal::pack_settings(out, &frame->settings);
    case QUILEX_PING:
      return quilex::internal::pack_ping(out, &frame->ping);
    case QUILEX_CREDENTIAL:
      return quilex::internal::pack_credential(out, &frame->credential);
    default:
      // Nothing else is ever queued (queue_item refuses NOOP).
      QUILEX_ASSERT(frame->common.hd.type != QUILEX_NOOP);
      return QUILEX_ERR_INVALID_ARGUMENT;
  }
}

int prep_control(quilex_session *session, quilex_outbound_item *item,
                 const FrameOut &out) {
  quilex_frame *frame = &item->frame;
  ssize_t r = pack_control(session, item, out);
  if (r == QUILEX_ERR_CREDENTIAL_QUEUED) return kItemConsumed;
  if (r < 0) {
    if (!is_fatal(r)) notify_control_not_send(session, frame, static_cast<int>(r));
    free_item(item);
    return is_fatal(r) ? static_cast<int>(r) : kItemConsumed;
  }
  session->active.item = item;
  session->active.frame_len = static_cast<size_t>(r);
  session->active.frame_sent = 0;
  notify_before_control_send(session, frame);
  return 0;
}

// Checks and packs the item at out; a packed frame's item goes into the
// active slot with its length.  0 with the item active, kItemConsumed, or a
// fatal error.
int prep_frame(quilex_session *session, quilex_outbound_item *item,
               const FrameOut &out) {
  if (item->is_data()) return prep_data(session, item, out);
  return prep_control(session, item, out);
}

// ---------------------------------------------------------------------------
// After a frame has been written

// Submits the body of a request or response once its SYN_STREAM or
// SYN_REPLY is out.  Only a fatal error can come back.
int submit_body(quilex_session *session, int32_t stream_id,
                const quilex_data_provider &body) {
  if (!body.read_callback) return 0;
  int rv = quilex::internal::queue_data(session, stream_id, QUILEX_FLAG_FIN,
                                        &body);
  if (rv != 0) QUILEX_ASSERT(rv < QUILEX_ERR_FATAL);
  return rv;
}

int after_control_sent(quilex_session *session, quilex_outbound_item *item) {
  quilex_frame *frame = &item->frame;
  notify_control_send(session, frame);
  int rv = 0;
  switch (frame->common.hd.type) {
    case QUILEX_SYN_STREAM: {
      const quilex_syn_stream &syn = frame->syn_stream;
      quilex_stream *stream = quilex_session_get_stream(session, syn.stream_id);
      if (!stream) break;
      // An RST_STREAM queued meanwhile (the application may reset the
      // stream from its callbacks) keeps the stream waiting for its close.
      if (stream->state != QUILEX_STREAM_CLOSING) {
        stream->state = QUILEX_STREAM_OPENING;
      }
      if (syn.hd.flags & QUILEX_FLAG_FIN) {
        quilex_stream_shutdown(stream, QUILEX_SHUT_WR);
      }
      if (syn.hd.flags & QUILEX_FLAG_UNIDIRECTIONAL) {
        quilex_stream_shutdown(stream, QUILEX_SHUT_RD);
      }
      quilex_session_close_stream_if_shut_rdwr(session, stream);
      rv = submit_body(session, syn.stream_id, item->follow.body);
      break;
    }
    case QUILEX_SYN_REPLY: {
      const quilex_syn_reply &reply = frame->syn_reply;
      quilex_stream *stream =
          quilex_session_get_stream(session, reply.stream_id);
      if (!stream) break;
      if (stream->state != QUILEX_STREAM_CLOSING) {
        stream->state = QUILEX_STREAM_OPENED;
      }
      if (reply.hd.flags & QUILEX_FLAG_FIN) {
        quilex_stream_shutdown(stream, QUILEX_SHUT_WR);
      }
      quilex_session_close_stream_if_shut_rdwr(session, stream);
      rv = submit_body(session, reply.stream_id, item->follow.body);
      break;
    }
    case QUILEX_HEADERS: {
      const quilex_headers &headers = frame->headers;
      quilex_stream *stream =
          quilex_session_get_stream(session, headers.stream_id);
      if (!stream) break;
      if (headers.hd.flags & QUILEX_FLAG_FIN) {
        quilex_stream_shutdown(stream, QUILEX_SHUT_WR);
      }
      quilex_session_close_stream_if_shut_rdwr(session, stream);
      break;
    }
    case QUILEX_RST_STREAM: {
      const quilex_rst_stream &rst = frame->rst_stream;
      // A client cancelling its own stream also cancels what the server
      // pushed for it.
      if (!session->is_server && rst.stream_id != 0 &&
          quilex_session_is_my_stream_id(session, rst.stream_id) &&
          rst.status_code == QUILEX_CANCEL) {
        quilex_session_close_pushed_streams(session, rst.stream_id,
                                            rst.status_code);
      }
      quilex_session_close_stream(session, rst.stream_id, rst.status_code);
      break;
    }
    case QUILEX_PING:
      // Only our own PINGs await an answer; an echo of the peer's PING must
      // not make us forget the one we are waiting for.
      if (is_my_ping_id(session, frame->ping.unique_id)) {
        session->last_sent_ping_id = frame->ping.unique_id;
        uint32_t *pings = session->outstanding_pings;
        if (session->outstanding_ping_count == QUILEX_MAX_OUTSTANDING_PINGS) {
          // The oldest has waited longest; its answer is the least useful.
          memmove(pings, pings + 1, (QUILEX_MAX_OUTSTANDING_PINGS - 1) * sizeof(pings[0]));
          --session->outstanding_ping_count;
        }
        pings[session->outstanding_ping_count++] = frame->ping.unique_id;
      }
      break;
    case QUILEX_GOAWAY:
      session->goaway_state |= QUILEX_GOAWAY_SENT;
      break;
    case QUILEX_WINDOW_UPDATE: {
      // Once written, the peer may send that much more.
      const quilex_window_update &wu = frame->window_update;
      if (wu.stream_id == 0 && (session->flow_control & QUILEX_FLOW_CONNECTION)) {
        session->conn_recv_window_left += wu.delta_window_size;
      } else if (quilex_stream *stream = quilex_session_get_stream(session, wu.stream_id)) {
        stream->recv_window_left += wu.delta_window_size;
      }
      break;
    }
    default:
      break;
  }
  free_item(item);
  return rv;
}

// The last DATA frame of an item is out: FIN shuts the stream for sending.
void finish_data(quilex_session *session, quilex_outbound_item *item) {
  quilex_data *data = &item->data;
  quilex_stream *stream = item->stream;
  if ((data->flags & QUILEX_FLAG_FIN) && stream) {
    quilex_stream_shutdown(stream, QUILEX_SHUT_WR);
    quilex_session_close_stream_if_shut_rdwr(session, stream);
  }
  free_item(item);
}

// The flags a DATA frame is reported with: FIN only on the last one.
uint8_t reported_data_flags(const quilex_data *data) {
  return data->eof ? data->flags : uint8_t(data->flags & ~QUILEX_FLAG_FIN);
}

// A DATA item with more to send takes its turn again: behind everything of
// its priority already waiting when anything of equal or higher priority
// waits, else straight away.
void requeue_data(quilex_session *session, quilex_outbound_item *item) {
  if (passes_turn(session, item)) item->sequence = session->next_sequence++;
  quilex::internal::ob_schedule(session, item);
}

// After a DATA chunk: report it, finish the item, hand the turn to other
// traffic of equal or higher priority, or pack the next chunk.
int after_data_sent(quilex_session *session, quilex_outbound_item *item) {
  quilex_data *data = &item->data;
  if (session->callbacks.on_data_send_callback) {
    session->callbacks.on_data_send_callback(
        session, reported_data_flags(data), data->stream_id,
        static_cast<int32_t>(session->active.frame_len - kHeadLength),
        session->user_data);
  }
  // Cleared if a callback closed the stream meanwhile.
  quilex_stream *stream = item->stream;
  if (data->eof) {
    finish_data(session, item);
    return 0;
  }
  if (check_data_sendable(session, stream) != 0) {
    free_item(item);
    return 0;
  }
  if (passes_turn(session, item)) {
    // Take turns: behind everything of this priority already waiting.
    item->sequence = session->next_sequence++;
    quilex::internal::ob_schedule(session, item);
    return 0;
  }
  int rv = pack_data_chunk(session, item, stream, frame_buffer(session));
  return rv == kItemConsumed ? 0 : rv;
}

// The active frame is completely written.
int after_frame_sent(quilex_session *session) {
  quilex_outbound_item *item = session->active.item;
  // The slot is emptied first; the handlers may put a DATA item back.
  session->active.item = nullptr;
  int rv = item->is_data()
               ? after_data_sent(session, item)
               : after_control_sent(session, item);
  if (!session->active.item) {
    session->active.frame_len = 0;
    session->active.frame_sent = 0;
  }
  return rv;
}

// Charges the DATA payload among k bytes just written to the windows.  The
// 8 head bytes are never charged.
void charge_windows(quilex_session *session, const quilex_outbound_item *item,
                    size_t frame_sent, size_t k) {
  size_t head = frame_sent < kHeadLength ? kHeadLength - frame_sent : 0;
  if (k <= head) return;
  auto charge = static_cast<int64_t>(k - head);
  auto lower = [charge](int32_t &window) {
    int64_t w = static_cast<int64_t>(window) - charge;
    window = static_cast<int32_t>(w < INT32_MIN ? INT32_MIN : w);
  };
  if (quilex_stream *stream = item->stream) {
    lower(stream->send_window);
  }
  if (session->flow_control & QUILEX_FLOW_CONNECTION) {
    lower(session->conn_send_window);
  }
}

// Writes the rest of the active frame.  0 when it is complete, kWouldBlock,
// or QUILEX_ERR_CALLBACK_FAILURE.
int write_active(quilex_session *session) {
  quilex_active_item &active = session->active;
  bool charge = active.item->is_data() &&
                session->flow_control != 0;
  quilex_data_writer *writer =
      active.item->writes_itself ? &active.item->writer : nullptr;
  while (active.frame_sent < active.frame_len) {
    size_t left = active.frame_len - active.frame_sent;
    ssize_t k;
    if (writer) {
      // The application writes the frame: the rest of our head, then its
      // own payload bytes.
      size_t head_left =
          active.frame_sent < kHeadLength ? kHeadLength - active.frame_sent : 0;
      k = writer->write_callback(
          session, active.item->data.stream_id,
          head_left ? active.frame_buf.data() + active.frame_sent : nullptr, head_left,
          left - head_left, &writer->source, session->user_data);
    } else {
      k = session->callbacks.send_callback(
          session, active.frame_buf.data() + active.frame_sent, left, 0,
          session->user_data);
    }
    // Taking nothing means the transport is full, like WOULD_BLOCK: calling
    // again at once would spin.
    if (k == QUILEX_ERR_WOULD_BLOCK || k == 0) return kWouldBlock;
    if (k < 0 || static_cast<size_t>(k) > left) {
      return QUILEX_ERR_CALLBACK_FAILURE;
    }
    if (charge) {
      charge_windows(session, active.item, active.frame_sent,
                     static_cast<size_t>(k));
    }
    active.frame_sent += static_cast<size_t>(k);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Gathered output
//
// With QUILEX_OPT_SEND_GATHER, frames are packed one after the other into
// the gather buffer and written with as few send_callback calls as the
// transport allows.  Each frame's after-send work (its callbacks and its
// effects on streams) waits in an entry until send_callback has taken the
// frame's last byte, and runs in frame order.  A batch ends after a frame
// whose after-send work changes what later frames may do (a frame that
// opens, shuts or closes a stream, GOAWAY), so every frame is still chosen
// and checked as it would be without gathering.  DATA payload is charged to
// the windows when it joins the buffer, since it is committed from then on.
// A DATA frame the application writes itself ends the batch and goes out
// after it, from the active slot.

// Whether the after-send work of a control frame leaves the checks of
// later frames unchanged, so that more frames may join the batch.
bool gather_may_follow(const quilex_frame *frame) {
  switch (frame->common.hd.type) {
    case QUILEX_PING:
    case QUILEX_SETTINGS:
    case QUILEX_WINDOW_UPDATE:
    case QUILEX_CREDENTIAL:
      return true;
    default:
      return false;
  }
}

// Adds the frame just packed at the end of the gather buffer to the batch,
// its item and after-send work to an entry (there is room for one).
// Whether more frames may follow it.
bool gather_active(quilex_session *session) {
  quilex_gather &g = session->gather;
  quilex_active_item &active = session->active;
  g.buf.Extend(active.frame_len);
  quilex_outbound_item *item = active.item;
  active.item = nullptr;
  size_t frame_len = active.frame_len;
  active.frame_len = 0;
  active.frame_sent = 0;

  // The room was reserved before the item left the queue.
  quilex_gather_entry *entry_at = g.entries.ReserveMore(1);
  QUILEX_ASSERT(entry_at != nullptr);
  g.entries.Extend(1);
  quilex_gather_entry &entry = *entry_at;
  entry = quilex_gather_entry{};
  entry.end = g.buf.size();
  entry.item = item;
  entry.is_data = item->is_data();
  if (!entry.is_data) {
    return gather_may_follow(&item->frame);
  }
  quilex_data *data = &item->data;
  entry.stream_id = data->stream_id;
  entry.length = static_cast<int32_t>(frame_len - kHeadLength);
  entry.flags = reported_data_flags(data);
  // Charged now: the bytes are committed, and the next chunk must see the
  // window they leave.
  if (session->flow_control) charge_windows(session, item, 0, frame_len);
  if (data->eof) return false;  // finishing shuts the stream
  // More to come from this item: it waits for its next turn in the queue;
  // only its report stays with the entry.
  entry.item = nullptr;
  if (check_data_sendable(session, item->stream) != 0) {
    free_item(item);
  } else {
    requeue_data(session, item);
  }
  return true;
}

// Packs frames into the gather buffer until the limit, the end of the
// queue or a frame that ends the batch.  0 or a fatal error.
int gather_batch(quilex_session *session) {
  quilex_gather &g = session->gather;
  g.buf.Clear();
  g.entries.Clear();
  g.sent = g.done = 0;
  while (g.buf.size() < session->send_gather_limit) {
    // Room for the frame's entry first, so that a packed frame always has
    // one.
    if (g.entries.ReserveMore(1) == nullptr) return QUILEX_ERR_NO_MEMORY;
    quilex_outbound_item *item = take_next_item(session);
    if (!item) break;
    // Packed straight behind the frames already in the batch.
    FrameOut out;
    out.batch = &g.buf;
    int rv = prep_frame(session, item, out);
    if (rv < 0) return rv;
    if (rv == kItemConsumed) continue;
    // A frame the application writes itself goes out after the batch, from
    // the active slot.
    if (session->active.item->writes_itself) break;
    if (!gather_active(session)) break;
  }
  return 0;
}

// Runs the after-send work of every frame whose bytes are all taken.
int gather_complete(quilex_session *session) {
  quilex_gather &g = session->gather;
  while (g.done < g.entries.size() && g.entries[g.done].end <= g.sent) {
    quilex_gather_entry entry = g.entries[g.done];
    g.entries[g.done].item = nullptr;
    ++g.done;
    if (!entry.is_data) {
      int rv = after_control_sent(session, entry.item);
      if (rv < 0) return rv;
      continue;
    }
    if (session->callbacks.on_data_send_callback) {
      session->callbacks.on_data_send_callback(session, entry.flags,
                                               entry.stream_id, entry.length,
                                               session->user_data);
    }
    if (entry.item) finish_data(session, entry.item);
  }
  return 0;
}

// Writes the rest of the gather buffer.  0 when it is all written,
// kWouldBlock, or a fatal error.
int gather_write(quilex_session *session) {
  quilex_gather &g = session->gather;
  while (g.sent < g.buf.size()) {
    size_t left = g.buf.size() - g.sent;
    ssize_t k = session->callbacks.send_callback(session, g.buf.data() + g.sent, left,
                                                 0, session->user_data);
    // Nothing taken: the transport is full (see write_active).
    if (k == QUILEX_ERR_WOULD_BLOCK || k == 0) return kWouldBlock;
    if (k < 0 || static_cast<size_t>(k) > left) {
      return QUILEX_ERR_CALLBACK_FAILURE;
    }
    g.sent += static_cast<size_t>(k);
    int rv = gather_complete(session);
    if (rv < 0) return rv;
  }
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Outbound scheduling

namespace {

// The priority a new item gets by what it carries.
int32_t item_priority(quilex_session *session, quilex_outbound_item *item) {
  int32_t priority = quilex_session_get_pri_lowest(session);
  // Stream frames inherit the priority of the stream they name, if open.
  auto inherit = [&](int32_t stream_id) {
    quilex_stream *stream = quilex_session_get_stream(session, stream_id);
    if (stream) priority = stream->priority;
    return stream;
  };
  if (item->is_data()) {
    if (quilex_stream *stream = inherit(item->data.stream_id)) {
      attach_to_stream(item, stream);
    }
    return priority;
  }
  quilex_frame &f = item->frame;
  switch (item->type()) {
    case QUILEX_SYN_STREAM:
      return f.syn_stream.pri;
    case QUILEX_SYN_REPLY:
      inherit(f.syn_reply.stream_id);
      break;
    case QUILEX_HEADERS:
      inherit(f.headers.stream_id);
      break;
    case QUILEX_WINDOW_UPDATE:
      // The connection's window concerns every stream.
      if (f.window_update.stream_id == 0) return kSessionPriority;
      inherit(f.window_update.stream_id);
      break;
    case QUILEX_RST_STREAM:
      // Queuing an RST_STREAM for an open stream closes it at once.
      if (quilex_stream *closing = inherit(f.rst_stream.stream_id)) {
        closing->state = QUILEX_STREAM_CLOSING;
      }
      break;
    case QUILEX_SETTINGS:
      return kSettingsPriority;
    case QUILEX_PING:
      return kPingPriority;
    case QUILEX_CREDENTIAL:
      return kCredentialPriority;
    case QUILEX_GOAWAY:
      return kSessionPriority;
    default:
      // Anything else keeps the lowest priority.
      QUILEX_ASSERT(item->type() != QUILEX_NOOP);
      break;
  }
  return priority;
}

// Builds a control item, lets init fill its frame record and queues it.
// 0 or QUILEX_ERR_NO_MEMORY.
template <typename Init>
int add_control(quilex_session *session, Init init, bool urgent = false,
                bool peer_caused = false) {
  ItemPtr item = quilex::internal::new_item(ItemKind::kControl);
  if (!item) return QUILEX_ERR_NO_MEMORY;
  init(&item->frame);
  quilex::internal::queue_item(session, std::move(item), urgent, peer_caused);
  return 0;
}

// urgent: on the session's own level; peer_caused: counted against the
// bound on frames the peer makes the session queue.
int add_rst_stream(quilex_session *session, int32_t stream_id,
                   uint32_t status_code, bool urgent, bool peer_caused) {
  return add_control(
      session,
      [&](quilex_frame *f) {
        quilex_frame_rst_stream_init(&f->rst_stream, session->wire_version,
                                     stream_id, status_code);
      },
      urgent, peer_caused);
}

int add_ping(quilex_session *session, uint32_t unique_id, bool peer_caused) {
  return add_control(
      session,
      [&](quilex_frame *f) {
        quilex_frame_ping_init(&f->ping, session->wire_version, unique_id);
      },
      false, peer_caused);
}

// A DATA item for the stream; the caller fills in where its payload comes
// from.
ItemPtr new_data_item(int32_t stream_id, uint8_t flags) {
  ItemPtr item = quilex::internal::new_item(ItemKind::kData);
  if (item) {
    const quilex_data_provider none{};
    quilex_frame_data_init(&item->data, stream_id, flags & QUILEX_FLAG_FIN,
                           &none);
  }
  return item;
}

}  // namespace

int quilex_session_add_rst_stream(quilex_session *session, int32_t stream_id,
                                  uint32_t status_code) {
  return add_rst_stream(session, stream_id, status_code, false, false);
}

int quilex_session_add_ping(quilex_session *session, uint32_t unique_id) {
  return add_ping(session, unique_id, false);
}

int quilex_session_add_goaway(quilex_session *session,
                              int32_t last_good_stream_id,
                              uint32_t status_code) {
  return add_control(session, [&](quilex_frame *f) {
    quilex_frame_goaway_init(&f->goaway, session->wire_version,
                             last_good_stream_id, status_code);
  });
}

int quilex_session_add_window_update(quilex_session *session,
                                     int32_t stream_id,
                                     int32_t delta_window_size) {
  return add_control(session, [&](quilex_frame *f) {
    quilex_frame_window_update_init(&f->window_update, session->wire_version,
                                    stream_id, delta_window_size);
  });
}

int quilex_session_fail_session(quilex_session *session,
                                uint32_t status_code) {
  session->goaway_state |= QUILEX_GOAWAY_CLOSE_ON_SEND;
  // The engine queues its GOAWAY itself; it goes ahead of stream traffic.
  return quilex_session_add_goaway(session, session->last_peer_stream_id,
                                   status_code);
}

namespace quilex::internal {

int add_error_rst_stream(quilex_session *session, int32_t stream_id,
                         uint32_t status_code) {
  return add_rst_stream(session, stream_id, status_code, true, true);
}

int add_ping_answer(quilex_session *session, uint32_t unique_id) {
  return add_ping(session, unique_id, true);
}

void queue_item(quilex_session *session, ItemPtr item, bool urgent,
                bool peer_caused) {
  item->peer_caused = peer_caused ? 1 : 0;
  item->sequence = session->next_sequence++;
  // Worked out even for an urgent frame: an RST_STREAM closes its stream.
  item->priority = item_priority(session, item.get());
  if (urgent) item->priority = kSessionPriority;
  ob_schedule(session, item.release());
}

int queue_data(quilex_session *session, int32_t stream_id, uint8_t flags,
               const quilex_data_provider *provider) {
  ItemPtr item = new_data_item(stream_id, flags);
  if (!item) return QUILEX_ERR_NO_MEMORY;
  item->data.provider = *provider;
  queue_item(session, std::move(item));
  return 0;
}

int queue_data_writer(quilex_session *session, int32_t stream_id,
                      uint8_t flags, const quilex_data_writer *writer) {
  ItemPtr item = new_data_item(stream_id, flags);
  if (!item) return QUILEX_ERR_NO_MEMORY;
  item->writer = *writer;
  item->writes_itself = 1;
  queue_item(session, std::move(item));
  return 0;
}

void ob_schedule(quilex_session *session, quilex_outbound_item *item) {
  quilex_ob_queue_insert(&session->ob_queue, item);
}

void ob_activate(quilex_session *session, quilex_outbound_item *item) {
  // A stream whose window opens again joins the end of its level, like a
  // stream that has just had its turn: constant time however many wait.
  item->sequence = session->next_sequence++;
  quilex_ob_queue_insert(&session->ob_queue, item);
}



}  // namespace quilex::internal

quilex_outbound_item *quilex_session_get_first_non_syn_item(quilex_session *session) {
  // Every item but the SYN_STREAMs, whatever the windows say.
  return ob_earlier(quilex_ob_queue_first(&session->ob_queue, QUILEX_OB_CONTROL),
                    quilex_ob_queue_first(&session->ob_queue, QUILEX_OB_DATA));
}

quilex_outbound_item *quilex_session_get_next_ob_item(quilex_session *session) {
  const quilex_ob_queue *q = &session->ob_queue;
  quilex_outbound_item *next = quilex_ob_queue_first(q, QUILEX_OB_CONTROL);
  // DATA waits as a whole while the connection window is used up.
  if (!quilex::internal::data_gated(session)) {
    next = ob_earlier(next, quilex_ob_queue_first(q, QUILEX_OB_DATA));
  }
  // A SYN_STREAM may leave only while this endpoint has fewer streams open
  // than the peer allows; it then competes with the other traffic by
  // priority and age.
  // After a GOAWAY none may leave at all: each is taken regardless of the
  // limit, to be reported as not sent.
  if (session->goaway_state != 0 || quilex::internal::below_stream_limit(session)) {
    next = ob_earlier(next, quilex_ob_queue_first(q, QUILEX_OB_SYN));
  }
  return next;
}

namespace {

// The next item, out of the queue; a DATA item keeps its stream.
quilex_outbound_item *take_next_item(quilex_session *session) {
  quilex_outbound_item *item = quilex_session_get_next_ob_item(session);
  if (item) quilex_ob_queue_remove(&session->ob_queue, item);
  return item;
}

// Whether anything of the item's priority or higher waits for a turn.
// DATA held back as a whole by the SPDY/3.1 connection window counts too:
// the stream whose chunk used the window up goes behind the streams that
// were waiting, so when the window reopens the next stream in turn goes
// first instead of the last one going twice.
[[gnu::noinline]] bool anything_waits_ahead(quilex_session *session,
                                            const quilex_outbound_item *item) {
  // Read off the queue's level masks rather than by picking the next item:
  // the SYN_STREAMs count only while one may leave, as for the pick.
  const quilex_ob_queue &q = session->ob_queue;
  uint32_t masks = q.masks[QUILEX_OB_CONTROL] | q.masks[QUILEX_OB_DATA];
  const bool syn_open =
      session->goaway_state != 0 || quilex::internal::below_stream_limit(session);
  if (syn_open) masks |= q.masks[QUILEX_OB_SYN];
  if (masks == 0) return false;
  // Levels are in priority order: anything on a level above waits ahead.
  const int level = quilex::internal::ob_level(item->priority);
  const uint32_t bit = uint32_t{1} << level;
  if (masks & (bit - 1)) return true;
  if (!(masks & bit)) return false;
  // On the item's own level the heads say (a level may hold more than one
  // priority at its ends).
  for (int kind = 0; kind < QUILEX_OB_KINDS; ++kind) {
    if (kind == QUILEX_OB_SYN && !syn_open) continue;
    const quilex_outbound_item *head = q.lists[kind][level].head;
    if (head && head->priority <= item->priority) return true;
  }
  return false;
}

bool passes_turn(quilex_session *session, const quilex_outbound_item *item) {
  // Usually nothing else waits at all (one stream sending alone).
  const quilex_ob_queue &q = session->ob_queue;
  if ((q.masks[QUILEX_OB_CONTROL] | q.masks[QUILEX_OB_DATA] | q.masks[QUILEX_OB_SYN]) == 0) {
    return false;
  }
  return anything_waits_ahead(session, item);
}

}  // namespace

quilex_outbound_item *quilex_session_pop_next_ob_item(quilex_session *session) {
  quilex_outbound_item *item = take_next_item(session);
  // The caller owns the item from now on; the session no longer tracks it
  // for its stream.
  if (item && item->is_data()) detach_from_stream(item);
  return item;
}

// ---------------------------------------------------------------------------
// Send path


namespace {

// Nothing is left that may be sent.  With no stream open either, the
// session is idle: the frame buffer and the header scratch go back to the
// allocator, so that it holds neither, and the next frame to pack makes
// them again.  Streams still open (waiting for window, for their data or
// for the peer) will soon want them, so they stay.
int idle(quilex_session *session) {
  if (quilex_map_size(&session->stream_map) != 0) return 0;
  session->active.frame_buf.Reset();
  session->header_scratch.Reset();
  return 0;
}

}  // namespace

int quilex_session_send(quilex_session *session) {
  for (;;) {
    quilex_gather &g = session->gather;
    if (g.sent < g.buf.size()) {
      int rv = gather_write(session);
      if (rv == kWouldBlock) return 0;
      if (rv < 0) return rv;
      continue;
    }
    if (!session->active.item && session->send_gather_limit > 0) {
      int rv = gather_batch(session);
      if (rv < 0) return rv;
      if (g.buf.empty() && !session->active.item) return idle(session);
      continue;
    }
    if (!session->active.item) {
      quilex_outbound_item *item = take_next_item(session);
      if (!item) return idle(session);
      int rv = prep_frame(session, item, frame_buffer(session));
      if (rv < 0) return rv;
      if (rv == kItemConsumed) continue;
    }
    int rv = write_active(session);
    if (rv == kWouldBlock) return 0;
    if (rv < 0) return rv;
    rv = after_frame_sent(session);
    if (rv < 0) return rv;
  }
}

ssize_t quilex_session_pack_data(quilex_session *session, uint8_t **buf_ptr,
                                 size_t *buflen_ptr, size_t datamax,
                                 quilex_data *data) {
  return pack_data(session, FrameOut{buf_ptr, buflen_ptr}, datamax, data);
}

int quilex_session_resume_data(quilex_session *session, int32_t stream_id) {
  quilex_stream *stream = quilex_session_get_stream(session, stream_id);
  if (!stream || !stream->deferred_data ||
      (stream->deferred_flags & QUILEX_DEFERRED_FLOW_CONTROL)) {
    return QUILEX_ERR_INVALID_ARGUMENT;
  }
  // The item keeps its sequence and so its place among its level's items.
  quilex_outbound_item *item = stream->deferred_data;
  quilex_stream_detach_deferred_data(stream);
  quilex::internal::ob_schedule(session, item);
  return 0;
}
