// SPDX-License-Identifier: MIT
/*
 * The receive path: an incremental state machine from transport bytes to
 * frames, and the dispatch of every complete frame to its handler.
 *
 * All state lives in session->inbound, so input may be split anywhere.  The
 * machine has one small function per state and a driver loop in
 * quilex_session_mem_recv().  Per-frame problems are handled here (the
 * stream is reset, or the session is failed with GOAWAY) and the loop goes
 * on; only fatal codes (below QUILEX_ERR_FATAL) leave it.
 *
 * Memory for header blocks is bounded: the header inflater writes into the
 * session's chunked buffer one chunk at a time, and the decompressed size is
 * checked after every chunk.  Once a block is over the receive limit its
 * output is thrown away chunk by chunk while the rest is still inflated, so
 * the inflater stays in step with the peer's compressor and the session
 * never holds more than the limit plus one chunk, however much a small
 * compressed block expands.  The work is bounded too: a block that inflates
 * to a large multiple of the limit, or oversized blocks again and again,
 * fail the session instead of being inflated to their end.
 */
#include "quilex_session_recv.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "quilex_buffer.h"
#include "quilex_frame.h"
#include "quilex_helper.h"
#include "quilex_session.h"
#include "quilex_zlib.h"

namespace {

using quilex::internal::data_admitted;
using quilex::internal::fail_session_protocol;
using quilex::internal::handle_data_piece;
using quilex::internal::is_fatal;
using quilex::internal::reject_stream_frame;

/* quilex_session_recv reads the transport in pieces of this size. */
constexpr size_t kRecvChunk = 16384;

/* Decoded fields of the 8-byte head.  Read inline: they are consulted a
 * few times for every frame, DATA included. */
using quilex::internal::get16;
using quilex::internal::get32;
bool head_is_ctrl(const quilex_inbound_frame *in) { return (in->head[0] & 0x80) != 0; }
uint16_t head_version(const quilex_inbound_frame *in) {
  return static_cast<uint16_t>(get16(&in->head[0]) & 0x7fff);
}
uint16_t head_type(const quilex_inbound_frame *in) {
  return static_cast<uint16_t>(get16(&in->head[2]));
}
uint8_t head_flags(const quilex_inbound_frame *in) { return in->head[4]; }
size_t head_length(const quilex_inbound_frame *in) { return get32(&in->head[4]) & 0xffffff; }
int32_t head_data_stream_id(const quilex_inbound_frame *in) {
  return static_cast<int32_t>(get32(&in->head[0]) & 0x7fffffff);
}

/* The length of the fixed part in front of a header block (head excluded),
 * or -1 for a frame type that carries no header block in that version. */
ssize_t fixed_part_length(uint16_t type, uint16_t version) {
  if (type != QUILEX_SYN_STREAM && type != QUILEX_SYN_REPLY &&
      type != QUILEX_HEADERS) {
    return -1;
  }
  const ssize_t off =
      quilex_frame_nv_offset(static_cast<quilex_frame_type>(type), version);
  return off < 0 ? -1 : off - QUILEX_FRAME_HEAD_LENGTH;
}

/* Makes the payload buffer hold at least need bytes, keeping what it holds.
 * It grows with the bytes that really arrived (doubling, so the copying
 * stays linear), never beyond what the frame keeps.  0 or
 * QUILEX_ERR_NO_MEMORY with the buffer unchanged. */
int grow_payload(quilex_inbound_frame *in, size_t need) {
  if (need <= in->payload.size()) {
    return 0;
  }
  size_t size = in->payload.size() * 2;
  if (size > in->payload_keep) {
    size = in->payload_keep;
  }
  if (size < need) {
    size = need;
  }
  if (in->payload_usual == nullptr) {
    /* Leaving the usual buffer: keep it for the frames after this one. */
    quilex::internal::Buffer big;
    if (!big.Init(size)) {
      return QUILEX_ERR_NO_MEMORY;
    }
    memcpy(big.data(), in->payload.data(), in->payload_received);
    in->payload_usual = in->payload.Release();
    in->payload = std::move(big);
  } else if (!in->payload.Resize(size)) {
    return QUILEX_ERR_NO_MEMORY;
  }
  return 0;
}

void reset_inbound(quilex_inbound_frame *in) {
  in->recv_state = QUILEX_INBOUND_READ_HEAD;
  in->payload_received = 0;
  in->payload_keep = 0;
  in->payload_len = 0;
  in->head_received = 0;
  in->recv_error = 0;
  in->inflated = 0;
  in->data_stream = nullptr;
  if (in->header_block.len != 0 || in->header_block.current != &in->header_block.root) {
    quilex_buffer_reset(&in->header_block);
  }
  /* After an unusually large frame, back to the usual footprint: an idle
   * session holds what it held before the frame came. */
  if (in->payload_usual != nullptr) {
    in->payload.Adopt(std::move(in->payload_usual),
                      QUILEX_INITIAL_INBOUND_FRAMEBUF_LENGTH);
  }
  const quilex_buffer_chunk *first = in->header_block.root.next;
  if (first != nullptr && first->next != nullptr) {
    quilex_buffer_trim(&in->header_block, 1);
  }
}

/* ------------------------------------------------------------------------ */
/* Header block inflation                                                    */
/* ------------------------------------------------------------------------ */

/* The most bytes one oversized header block may inflate to (its output is
 * dropped past the limit) before the session gives up on the peer: a large
 * multiple of the limit, and never less than a floor, so that a block just
 * over a small limit still costs the peer only its stream. */
constexpr uint64_t kOversizedBlockFactor = 4;
constexpr uint64_t kOversizedBlockFloor = 1u << 20;

/* How many oversized header blocks the session refuses with RST_STREAM
 * FRAME_TOO_LARGE; the next one fails the session.  A peer that keeps
 * sending them is not making mistakes. */
constexpr uint32_t kMaxRefusedHeaderBlocks = 3;

uint64_t oversized_block_bound(const quilex_session *session) {
  const uint64_t limit = session->max_recv_ctrl_frame_buffer;
  const uint64_t bound = limit * kOversizedBlockFactor;
  return bound < kOversizedBlockFloor ? kOversizedBlockFloor : bound;
}

int general_error(quilex_session *session, uint16_t type, int e);

/* The peer's header blocks cost more than any sensible peer's would: fail
 * the session now and inflate nothing more of this frame (recv_error
 * QUILEX_ERR_PROTOCOL tells the dispatch that the frame has been dealt
 * with).  0 or a fatal error from queueing the GOAWAY. */
int refuse_header_bomb(quilex_session *session) {
  quilex_inbound_frame *inbound = &session->inbound;
  inbound->recv_error = QUILEX_ERR_PROTOCOL;
  quilex_buffer_reset(&inbound->header_block);
  /* The rest of the block is never inflated, so nothing the peer sends
   * later can be decoded in step: the inflater refuses it from now on. */
  session->header_inflater.state = QUILEX_ZLIB_STATE_FAILED;
  const int rv = general_error(session, head_type(inbound), QUILEX_ERR_FRAME_TOO_LARGE);
  return is_fatal(rv) ? rv : 0;
}

/*
 * Inflates n compressed bytes of the current frame's header block.  While
 * recv_error is 0 the output goes into inbound.header_block, and the total
 * is checked against the limit after every chunk.  Past the limit
 * (recv_error QUILEX_ERR_FRAME_TOO_LARGE) the buffer is emptied and the rest
 * is inflated and dropped, to keep the inflater in step, up to a bound on
 * the work; past that bound, or once the peer has had its share of refused
 * blocks, the session fails instead.  Any other failure is recorded in
 * recv_error, and the caller skips the rest of the block.  0 or a fatal
 * error.
 */
int inflate_header_piece(quilex_session *session, const uint8_t *in,
                         size_t n) {
  quilex_inbound_frame *inbound = &session->inbound;
  quilex_zlib *inflater = &session->header_inflater;
  quilex_buffer *block = &inbound->header_block;
  const size_t limit = session->max_recv_ctrl_frame_buffer;

  for (;;) {
    const bool keep = inbound->recv_error == 0;
    uint64_t bound = 0;
    size_t room;
    if (keep) {
      /* One byte past the limit is how passing it shows. */
      room = limit - quilex_buffer_length(block) + 1;
    } else {
      bound = oversized_block_bound(session);
      if (inbound->inflated >= bound) {
        return refuse_header_bomb(session);
      }
      room = static_cast<size_t>(bound - inbound->inflated);
    }
    size_t used = 0;
    const ssize_t rv = quilex_zlib_inflate_hd_bounded(
        inflater, keep ? block : nullptr, in, n, room, &used);
    if (rv < 0) {
      inbound->recv_error = static_cast<int>(rv);
      return 0;
    }
    inbound->inflated += static_cast<size_t>(rv);
    in += used;
    n -= used;
    if (!keep) {
      if (inbound->inflated >= bound) {
        return refuse_header_bomb(session);
      }
      if (n == 0) {
        return 0;
      }
      continue;
    }
    if (quilex_buffer_length(block) <= limit) {
      /* The inflate stops early only past the limit: all input is in. */
      QUILEX_ASSERT(n == 0);
      return 0;
    }
    inbound->recv_error = QUILEX_ERR_FRAME_TOO_LARGE;
    quilex_buffer_reset(block);
    if (++session->refused_header_blocks > kMaxRefusedHeaderBlocks) {
      return refuse_header_bomb(session);
    }
    /* The rest of this input, and whatever zlib still holds, is dropped
     * on the next round, even when no input is left. */
  }
}

/* ------------------------------------------------------------------------ */
/* Dispatch                                                                  */
/* ------------------------------------------------------------------------ */

/* A parse error that the session answers by failing: report the frame
 * bytes, then GOAWAY PROTOCOL_ERROR.  Fatal codes pass through. */
int general_error(quilex_session *session, uint16_t type, int e) {
  if (is_fatal(e)) {
    return e;
  }
  quilex_inbound_frame *in = &session->inbound;
  if (session->callbacks.on_control_parse_error_callback) {
    session->callbacks.on_control_parse_error_callback(
        session, type, in->head, QUILEX_FRAME_HEAD_LENGTH, in->payload.data(),
        in->payload_keep, e, session->user_data);
  }
  return fail_session_protocol(session);
}

/* The error rule of the three header frames: a block too large or invalid
 * resets only the stream; anything else fails the session. */
int stream_frame_error(quilex_session *session, uint16_t type,
                       int32_t stream_id, quilex_frame *frame, int e) {
  if (e == QUILEX_ERR_FRAME_TOO_LARGE) {
    return reject_stream_frame(session, stream_id, type, frame,
                               QUILEX_FRAME_TOO_LARGE);
  }
  if (e == QUILEX_ERR_INVALID_HEADER_BLOCK) {
    return reject_stream_frame(session, stream_id, type, frame,
                               QUILEX_PROTOCOL_ERROR);
  }
  return general_error(session, type, e);
}

/* How the receive path takes in each control frame type: how its record is
 * decoded and released, and the handler that acts on it.  One entry per
 * type, indexed by the type number. */
struct InboundOps {
  uint16_t type; /* the entry's own type; 0 for a number SPDY leaves unused */
  /* Decodes the frame's fixed fields: the whole frame for a type without a
   * header block; for a type with one, the fixed part alone (nv stays
   * NULL), which is what a frame refused for its size still shows. */
  int (*unpack)(quilex_frame *, const uint8_t *, size_t, const uint8_t *,
                size_t);
  /* Types with a header block: decodes the frame with its block (inflated
   * into the buffer); NULL for the others. */
  int (*unpack_block)(quilex_frame *, const uint8_t *, size_t,
                      const uint8_t *, size_t, quilex_buffer *);
  void (*release)(quilex_frame *);
  /* NULL for a frame that asks for nothing (SPDY/2's NOOP). */
  int (*handle)(quilex_session *, quilex_frame *);
  /* Types with a header block: the record's header array and stream. */
  char **(*nv)(quilex_frame *);
  int32_t (*stream_id)(const quilex_frame *);
};

/* Adapters from the codec's functions on one record type to the union. */
template <typename R, R quilex_frame::*M,
          int (*F)(R *, const uint8_t *, size_t, const uint8_t *, size_t)>
int unpack_as(quilex_frame *f, const uint8_t *head, size_t headlen,
              const uint8_t *payload, size_t payloadlen) {
  return F(&(f->*M), head, headlen, payload, payloadlen);
}

template <typename R, R quilex_frame::*M,
          int (*F)(R *, const uint8_t *, size_t, const uint8_t *, size_t,
                   quilex_buffer *)>
int unpack_block_as(quilex_frame *f, const uint8_t *head, size_t headlen,
                    const uint8_t *payload, size_t payloadlen,
                    quilex_buffer *block) {
  return F(&(f->*M), head, headlen, payload, payloadlen, block);
}

template <typename R, R quilex_frame::*M, void (*F)(R *)>
void release_as(quilex_frame *f) {
  F(&(f->*M));
}

template <typename R, R quilex_frame::*M>
char **nv_of(quilex_frame *f) {
  return (f->*M).nv;
}

template <typename R, R quilex_frame::*M>
int32_t stream_id_of(const quilex_frame *f) {
  return (f->*M).stream_id;
}

/* A type without a header block. */
template <typename R, R quilex_frame::*M,
          int (*Unpack)(R *, const uint8_t *, size_t, const uint8_t *, size_t),
          void (*Release)(R *)>
constexpr InboundOps fixed_frame(uint16_t type,
                                 int (*handle)(quilex_session *,
                                               quilex_frame *)) {
  return {type, unpack_as<R, M, Unpack>, nullptr, release_as<R, M, Release>,
          handle, nullptr, nullptr};
}

/* A type with a header block: SYN_STREAM, SYN_REPLY, HEADERS. */
template <typename R, R quilex_frame::*M,
          int (*Unpack)(R *, const uint8_t *, size_t, const uint8_t *, size_t),
          int (*UnpackBlock)(R *, const uint8_t *, size_t, const uint8_t *,
                             size_t, quilex_buffer *),
          void (*Release)(R *)>
constexpr InboundOps header_frame(uint16_t type,
                                  int (*handle)(quilex_session *,
                                                quilex_frame *)) {
  return {type,          unpack_as<R, M, Unpack>,
          unpack_block_as<R, M, UnpackBlock>, release_as<R, M, Release>,
          handle,        nv_of<R, M>,
          stream_id_of<R, M>};
}

constexpr InboundOps kInboundOps[] = {
    {},
    header_frame<quilex_syn_stream, &quilex_frame::syn_stream,
                 quilex_frame_unpack_syn_stream_without_nv,
                 quilex_frame_unpack_syn_stream, quilex_frame_syn_stream_free>(
        QUILEX_SYN_STREAM, quilex_session_on_syn_stream_received),
    header_frame<quilex_syn_reply, &quilex_frame::syn_reply,
                 quilex_frame_unpack_syn_reply_without_nv,
                 quilex_frame_unpack_syn_reply, quilex_frame_syn_reply_free>(
        QUILEX_SYN_REPLY, quilex_session_on_syn_reply_received),
    fixed_frame<quilex_rst_stream, &quilex_frame::rst_stream,
                quilex_frame_unpack_rst_stream, quilex_frame_rst_stream_free>(
        QUILEX_RST_STREAM, quilex_session_on_rst_stream_received),
    fixed_frame<quilex_settings, &quilex_frame::settings,
                quilex_frame_unpack_settings, quilex_frame_settings_free>(
        QUILEX_SETTINGS, quilex_session_on_settings_received),
    /* SPDY/2's NOOP carries nothing and asks for nothing. */
    {QUILEX_NOOP, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    fixed_frame<quilex_ping, &quilex_frame::ping, quilex_frame_unpack_ping,
                quilex_frame_ping_free>(QUILEX_PING,
                                        quilex_session_on_ping_received),
    fixed_frame<quilex_goaway, &quilex_frame::goaway,
                quilex_frame_unpack_goaway, quilex_frame_goaway_free>(
        QUILEX_GOAWAY, quilex_session_on_goaway_received),
    header_frame<quilex_headers, &quilex_frame::headers,
                 quilex_frame_unpack_headers_without_nv,
                 quilex_frame_unpack_headers, quilex_frame_headers_free>(
        QUILEX_HEADERS, quilex_session_on_headers_received),
    fixed_frame<quilex_window_update, &quilex_frame::window_update,
                quilex_frame_unpack_window_update,
                quilex_frame_window_update_free>(
        QUILEX_WINDOW_UPDATE, quilex_session_on_window_update_received),
    fixed_frame<quilex_credential, &quilex_frame::credential,
                quilex_frame_unpack_credential, quilex_frame_credential_free>(
        QUILEX_CREDENTIAL, quilex_session_on_credential_received),
};

constexpr size_t kInboundTypes = sizeof(kInboundOps) / sizeof(kInboundOps[0]);

constexpr bool inbound_ops_in_order() {
  for (size_t t = 1; t < kInboundTypes; ++t) {
    if (kInboundOps[t].type != t) return false;
  }
  return true;
}
static_assert(inbound_ops_in_order(), "kInboundOps is indexed by frame type");

/* A frame with a header block.  Refusals for the block (too large, or
 * malformed) reset the stream; any other failure fails the session. */
int dispatch_header_frame(quilex_session *session, uint16_t type,
                          const InboundOps &ops) {
  quilex_inbound_frame *in = &session->inbound;
  quilex_frame frame;
  memset(&frame, 0, sizeof(frame));
  int e;
  /* Whether the record owns something the destructor must release: after a
   * success, or a header block that parsed but broke a content rule. */
  bool owned = false;
  if (in->recv_error == 0) {
    e = ops.unpack_block(&frame, in->head, QUILEX_FRAME_HEAD_LENGTH,
                         in->payload.data(), in->payload_keep, &in->header_block);
    owned = e == 0 || e == QUILEX_ERR_INVALID_HEADER_BLOCK;
  } else if (in->recv_error == QUILEX_ERR_PROTOCOL) {
    /* The frame already failed the session while it arrived. */
    return 0;
  } else if (in->recv_error == QUILEX_ERR_FRAME_TOO_LARGE) {
    e = ops.unpack(&frame, in->head, QUILEX_FRAME_HEAD_LENGTH, in->payload.data(),
                   in->payload_keep);
    if (e == 0) {
      owned = true; /* nv is NULL: releasing is harmless */
      e = QUILEX_ERR_FRAME_TOO_LARGE;
    }
  } else {
    e = in->recv_error;
  }

  int rv;
  if (e == 0) {
    if (session->wire_version == QUILEX_PROTO_SPDY2) {
      /* Applications see SPDY/3 names, sorted by name as for SPDY/3: the
       * translated names ("url" becoming ":path", ...) sort elsewhere. */
      quilex::internal::nv_2to3_sorted(ops.nv(&frame));
    }
    rv = ops.handle(session, &frame);
  } else if (e == QUILEX_ERR_FRAME_TOO_LARGE ||
             e == QUILEX_ERR_INVALID_HEADER_BLOCK) {
    rv = stream_frame_error(session, type, ops.stream_id(&frame), &frame, e);
  } else {
    rv = general_error(session, type, e);
  }
  if (owned) {
    ops.release(&frame);
  }
  return rv;
}

/* A frame without header block: decode, hand to the handler, release. */
int dispatch_fixed_frame(quilex_session *session, uint16_t type,
                         const InboundOps &ops) {
  quilex_inbound_frame *in = &session->inbound;
  quilex_frame frame;
  memset(&frame, 0, sizeof(frame));
  const int e = ops.unpack(&frame, in->head, QUILEX_FRAME_HEAD_LENGTH,
                           in->payload.data(), in->payload_keep);
  if (e != 0) {
    return general_error(session, type, e);
  }
  const int rv = ops.handle(session, &frame);
  ops.release(&frame);
  return rv;
}

int dispatch_control_frame(quilex_session *session) {
  quilex_inbound_frame *in = &session->inbound;
  const uint16_t type = head_type(in);
  if (type >= kInboundTypes || kInboundOps[type].type == 0) {
    if (session->callbacks.on_unknown_control_recv_callback) {
      session->callbacks.on_unknown_control_recv_callback(
          session, in->head, QUILEX_FRAME_HEAD_LENGTH, in->payload.data(),
          in->payload_keep, session->user_data);
    }
    return 0;
  }
  const InboundOps &ops = kInboundOps[type];
  if (ops.handle == nullptr) {
    return 0;
  }
  if (ops.unpack_block != nullptr) {
    return dispatch_header_frame(session, type, ops);
  }
  return dispatch_fixed_frame(session, type, ops);
}

int dispatch_frame(quilex_session *session) {
  quilex_inbound_frame *in = &session->inbound;
  if (!head_is_ctrl(in)) {
    return quilex_session_on_data_received(
        session, head_flags(in), static_cast<int32_t>(in->payload_len),
        head_data_stream_id(in), in->data_stream);
  }
  return dispatch_control_frame(session);
}

/* ------------------------------------------------------------------------ */
/* States                                                                    */
/* ------------------------------------------------------------------------ */

/* The head is complete: decide how the payload is read. */
int on_head_complete(quilex_session *session) {
  quilex_inbound_frame *in = &session->inbound;
  in->recv_state = QUILEX_INBOUND_READ_PAYLOAD;
  in->payload_len = head_length(in);
  if (!head_is_ctrl(in)) {
    /* The one lookup of the frame's stream: its pieces and its dispatch
     * use the pointer (cleared should the stream close meanwhile). */
    in->data_stream = quilex_session_get_stream(session, head_data_stream_id(in));
    if (!data_admitted(session, in->data_stream)) {
      in->recv_state = QUILEX_INBOUND_SKIP_PAYLOAD;
    }
    return 0;
  }
  const ssize_t fixed = fixed_part_length(head_type(in), head_version(in));
  const bool too_large = in->payload_len > session->max_recv_ctrl_frame_buffer;
  if (fixed < 0) {
    if (too_large) {
      in->recv_error = QUILEX_ERR_FRAME_TOO_LARGE;
      in->recv_state = QUILEX_INBOUND_SKIP_PAYLOAD;
      in->payload_keep = 0;
    } else {
      in->payload_keep = in->payload_len;
    }
  } else if (static_cast<size_t>(fixed) < in->payload_len) {
    in->payload_keep = static_cast<size_t>(fixed);
    in->recv_state = QUILEX_INBOUND_READ_FIXED_PART;
    if (too_large) {
      /* Still read and inflated, so that the inflater keeps in step with
       * the peer's compressor; only the output is dropped. */
      in->recv_error = QUILEX_ERR_FRAME_TOO_LARGE;
    }
  } else {
    /* No room for a header block.  Only the bytes the frame really has are
     * kept and shown to the codec, which refuses the short frame. */
    in->payload_keep = in->payload_len;
  }
  /* The payload buffer grows as the bytes come (grow_payload), never on the
   * word of the length field alone. */
  return 0;
}

/* Consumes n payload bytes (n may be 0) of the current frame at pos.
 * 0 or a fatal error. */
int consume_payload(quilex_session *session, const uint8_t *pos, size_t n) {
  quilex_inbound_frame *in = &session->inbound;
  if (in->recv_state == QUILEX_INBOUND_READ_FIXED_PART) {
    const size_t want = in->payload_keep - in->payload_received;
    const size_t k = n < want ? n : want;
    const int rv = grow_payload(in, in->payload_received + k);
    if (rv != 0) {
      return rv;
    }
    memcpy(in->payload.data() + in->payload_received, pos, k);
    in->payload_received += k;
    pos += k;
    n -= k;
    if (in->payload_received < in->payload_keep) {
      return 0;
    }
    in->recv_state = QUILEX_INBOUND_READ_HEADER_BLOCK;
  }
  if (in->recv_state == QUILEX_INBOUND_READ_HEADER_BLOCK) {
    in->payload_received += n;
    if (n > 0 && (in->recv_error == 0 ||
                  in->recv_error == QUILEX_ERR_FRAME_TOO_LARGE)) {
      return inflate_header_piece(session, pos, n);
    }
    return 0;
  }

  const bool ctrl = head_is_ctrl(in);
  if (ctrl) {
    if (in->recv_state == QUILEX_INBOUND_READ_PAYLOAD && n > 0) {
      const int rv = grow_payload(in, in->payload_received + n);
      if (rv != 0) {
        return rv;
      }
      memcpy(in->payload.data() + in->payload_received, pos, n);
    }
    in->payload_received += n;
    return 0;
  }
  in->payload_received += n;
  if (n == 0) {
    return 0;
  }
  const bool refused = in->recv_state == QUILEX_INBOUND_SKIP_PAYLOAD;
  return handle_data_piece(session, head_flags(in), head_data_stream_id(in),
                           refused ? nullptr : in->data_stream, pos, n, refused,
                           in->payload_received == in->payload_len);
}

}  // namespace

const char *quilex_inbound_state_name(int state) {
  switch (state) {
    case QUILEX_INBOUND_READ_HEAD:
      return "READ_HEAD";
    case QUILEX_INBOUND_READ_PAYLOAD:
      return "READ_PAYLOAD";
    case QUILEX_INBOUND_SKIP_PAYLOAD:
      return "SKIP_PAYLOAD";
    case QUILEX_INBOUND_READ_FIXED_PART:
      return "READ_FIXED_PART";
    case QUILEX_INBOUND_READ_HEADER_BLOCK:
      return "READ_HEADER_BLOCK";
    default:
      return "UNKNOWN";
  }
}

namespace {

bool failing(const quilex_session *session) {
  return (session->goaway_state & QUILEX_GOAWAY_CLOSE_ON_SEND) != 0;
}

}  // namespace

ssize_t quilex_session_mem_recv(quilex_session *session, const uint8_t *in,
                                size_t inlen) {
  quilex_inbound_frame *inbound = &session->inbound;
  const uint8_t *pos = in;
  const uint8_t *const end = in + inlen;
  for (;;) {
    if (failing(session)) {
      /* A session being failed reads no further: nothing after the frame
       * that failed it reaches the application, in this call or later. */
      break;
    }
    if (inbound->recv_state == QUILEX_INBOUND_READ_HEAD) {
      if (pos == end) {
        break;
      }
      const size_t want = QUILEX_FRAME_HEAD_LENGTH - inbound->head_received;
      const size_t left = static_cast<size_t>(end - pos);
      const size_t k = left < want ? left : want;
      memcpy(inbound->head + inbound->head_received, pos, k);
      inbound->head_received += k;
      pos += k;
      if (inbound->head_received < QUILEX_FRAME_HEAD_LENGTH) {
        break;
      }
      const int rv = on_head_complete(session);
      if (rv != 0) {
        /* The head was read but its payload has nowhere to go: leave the
         * record as it is, the error is fatal. */
        return rv;
      }
      if (failing(session)) {
        break;
      }
      /* Go on even without input: a frame of length 0 completes now. */
    }

    const size_t rest = inbound->payload_len - inbound->payload_received;
    const size_t left = static_cast<size_t>(end - pos);
    if (left == 0 && rest > 0) {
      break;
    }
    const size_t n = rest < left ? rest : left;
    int rv = consume_payload(session, pos, n);
    if (rv != 0) {
      QUILEX_ASSERT(rv < QUILEX_ERR_FATAL);
      return rv;
    }
    pos += n;
    if (inbound->payload_received < inbound->payload_len) {
      continue;
    }
    if (failing(session)) {
      /* The frame's own bytes failed the session (DATA past the connection
       * window, say): it is not reported either. */
      break;
    }
    rv = dispatch_frame(session);
    if (is_fatal(rv)) {
      return rv;
    }
    reset_inbound(inbound);
  }
  return static_cast<ssize_t>(inlen);
}

int quilex_session_recv(quilex_session *session) {
  uint8_t buf[kRecvChunk];
  for (;;) {
    const ssize_t r = session->callbacks.recv_callback(
        session, buf, sizeof(buf), 0, session->user_data);
    if (r > static_cast<ssize_t>(sizeof(buf))) {
      return QUILEX_ERR_CALLBACK_FAILURE;
    }
    if (r > 0) {
      const ssize_t rv =
          quilex_session_mem_recv(session, buf, static_cast<size_t>(r));
      if (rv < 0) {
        return static_cast<int>(rv);
      }
      QUILEX_ASSERT(rv == r);
      continue;
    }
    if (r == 0 || r == QUILEX_ERR_WOULD_BLOCK) {
      return 0;
    }
    if (r == QUILEX_ERR_EOF) {
      return QUILEX_ERR_EOF;
    }
    return QUILEX_ERR_CALLBACK_FAILURE;
  }
}
