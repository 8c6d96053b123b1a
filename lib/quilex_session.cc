// SPDX-License-Identifier: MIT
// The session object: creation and deletion, options, the small queries, the
// stream table, and the record of the SETTINGS this endpoint announces.  It
// sits below the send and receive paths: nothing here calls into them.
#include "quilex_session.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "quilex_frame.h"
#include "quilex_helper.h"

using quilex::internal::free_item;

namespace {

// What each protocol version argument means for the session.
struct VersionTraits {
  uint16_t version;
  uint16_t wire_version;
  uint8_t flow_control;
  int32_t conn_send_window;
};

constexpr VersionTraits kVersions[] = {
    {QUILEX_PROTO_SPDY2, 2, 0, 0},
    {QUILEX_PROTO_SPDY3, 3, QUILEX_FLOW_STREAM, 0},
    {QUILEX_PROTO_SPDY3_1, 3, QUILEX_FLOW_STREAM | QUILEX_FLOW_CONNECTION,
     QUILEX_INITIAL_CONNECTION_WINDOW_SIZE},
};

const VersionTraits *find_version(uint16_t version) {
  for (const auto &traits : kVersions) {
    if (traits.version == version) return &traits;
  }
  return nullptr;
}

void init_settings(uint32_t *settings) {
  memset(settings, 0, sizeof(uint32_t) * (QUILEX_SETTINGS_MAX + 1));
  settings[QUILEX_SETTINGS_MAX_CONCURRENT_STREAMS] =
      QUILEX_INITIAL_MAX_CONCURRENT_STREAMS;
  settings[QUILEX_SETTINGS_INITIAL_WINDOW_SIZE] = QUILEX_INITIAL_WINDOW_SIZE;
}

// A stream record is made in a malloc'ed block (its pushed list
// constructed empty, every other field set by quilex_stream_init) and goes
// with destroy_stream.
quilex_stream *make_stream() {
  void *block = malloc(sizeof(quilex_stream));
  return block ? new (block) quilex_stream : nullptr;
}

void destroy_stream(quilex_stream *stream) {
  quilex_stream_free(stream);
  stream->~quilex_stream();
  free(stream);
}

int free_stream_visitor(quilex_map_entry *entry, void *) {
  destroy_stream(reinterpret_cast<quilex_stream *>(entry));
  return 0;
}

// Releases the gather buffer and the items still waiting in it.
void free_gather(quilex_gather *g) {
  for (size_t i = g->done; i < g->entries.size(); ++i) {
    if (g->entries[i].item) free_item(g->entries[i].item);
  }
  g->entries.Reset();
  g->buf.Reset();
  g->sent = g->done = 0;
}

void reset_active(quilex_active_item *active) {
  if (active->item) free_item(active->item);
  active->item = nullptr;
  active->frame_len = 0;
  active->frame_sent = 0;
}

// Builds a session step by step.  Each member records how far construction
// got, so that the destructor undoes exactly the finished steps in reverse
// order; a successful build hands the session over with release().
class SessionBuilder {
 public:
  SessionBuilder() = default;
  SessionBuilder(const SessionBuilder &) = delete;
  SessionBuilder &operator=(const SessionBuilder &) = delete;
  ~SessionBuilder() {
    if (!s_) return;
    if (cert_vector_) quilex_client_cert_vector_free(&s_->cert_vector);
    if (inbound_) quilex_buffer_free(&s_->inbound.header_block);
    if (stream_map_) quilex_map_free(&s_->stream_map);
    if (inflater_) quilex_zlib_inflate_free(&s_->header_inflater);
    if (deflater_) quilex_zlib_deflate_free(&s_->header_deflater);
    delete s_;
  }

  int build(quilex_session **session_ptr, uint16_t version, int server,
            const quilex_session_callbacks *callbacks, void *user_data) {
    const VersionTraits *traits = find_version(version);
    if (!traits) return QUILEX_ERR_UNSUPPORTED_VERSION;

    // Value-initialised: every plain member zero, the owning arrays and
    // buffers empty; deleting it releases whichever of them were made.
    s_ = new (std::nothrow) quilex_session();
    if (!s_) return QUILEX_ERR_NO_MEMORY;
    s_->wire_version = traits->wire_version;
    s_->flow_control = traits->flow_control;
    s_->conn_send_window = traits->conn_send_window;
    s_->max_recv_ctrl_frame_buffer = QUILEX_MAX_RECV_CTRL_FRAME_BUFFER_DEFAULT;

    // Servers compress their header blocks; clients send stored blocks.
    int rv = quilex_zlib_deflate_hd_init(&s_->header_deflater, server,
                                         s_->wire_version);
    if (rv != 0) return rv;
    deflater_ = true;
    rv = quilex_zlib_inflate_hd_init(&s_->header_inflater, s_->wire_version);
    if (rv != 0) return rv;
    inflater_ = true;

    if (quilex_map_init(&s_->stream_map) != 0) return QUILEX_ERR_NO_MEMORY;
    stream_map_ = true;
    // The outbound queue needs no allocation: it starts empty.
    s_->max_data_payload = QUILEX_DATA_PAYLOAD_LENGTH;

    if (!s_->active.frame_buf.Init(QUILEX_INITIAL_OUTBOUND_FRAMEBUF_LENGTH) ||
        !s_->header_scratch.Init(QUILEX_INITIAL_NV_BUFFER_LENGTH)) {
      return QUILEX_ERR_NO_MEMORY;
    }

    init_settings(s_->peer_settings);
    init_settings(s_->local_settings);
    s_->callbacks = *callbacks;
    s_->user_data = user_data;

    if (!s_->inbound.payload.Init(QUILEX_INITIAL_INBOUND_FRAMEBUF_LENGTH)) {
      return QUILEX_ERR_NO_MEMORY;
    }
    quilex_buffer_init(&s_->inbound.header_block, QUILEX_INFLATE_CHUNK_LENGTH);
    inbound_ = true;

    if (quilex_client_cert_vector_init(
            &s_->cert_vector,
            server ? 0 : QUILEX_INITIAL_CLIENT_CERT_VECTOR_LENGTH) != 0) {
      return QUILEX_ERR_NO_MEMORY;
    }
    cert_vector_ = true;

    s_->is_server = server ? 1 : 0;
    s_->next_outgoing_stream_id = server ? 2 : 1;
    s_->next_unique_id = server ? 2 : 1;
    s_->last_peer_stream_id = 0;
    s_->conn_recv_window_left = QUILEX_CONNECTION_RECV_WINDOW_SIZE;
    s_->recv_window_slack = QUILEX_RECV_WINDOW_SLACK_DEFAULT;
    s_->max_queued_peer_frames = QUILEX_MAX_QUEUED_PEER_FRAMES_DEFAULT;

    *session_ptr = s_;
    s_ = nullptr;
    return 0;
  }

 private:
  quilex_session *s_ = nullptr;
  bool deflater_ = false, inflater_ = false, stream_map_ = false;
  bool inbound_ = false;
  bool cert_vector_ = false;
};

// The callbacks table as the first header had it: send_callback to
// on_unknown_control_recv_callback.  Tables only grow at their end, so a
// table of any header starts with these slots.
constexpr size_t kFirstCallbacksSize =
    offsetof(quilex_session_callbacks, on_unknown_control_recv_callback) +
    sizeof(quilex_on_unknown_control_recv_callback);
static_assert(kFirstCallbacksSize == 17 * sizeof(void (*)()),
              "the first 17 callback slots never move");

// Copies the application's table of `size` bytes into a whole one of this
// library's size: slots past the application's are NULL.  False when the
// table is too short, or sets a slot past the ones this library knows.
bool copy_callbacks(quilex_session_callbacks *out,
                    const quilex_session_callbacks *in, size_t size) {
  if (size < kFirstCallbacksSize) return false;
  memset(out, 0, sizeof(*out));
  const size_t known = size < sizeof(*out) ? size : sizeof(*out);
  memcpy(out, in, known);
  const auto *tail = reinterpret_cast<const unsigned char *>(in);
  for (size_t i = known; i < size; ++i) {
    if (tail[i] != 0) return false;
  }
  return true;
}

int session_new(quilex_session **session_ptr, uint16_t version, int server,
                const quilex_session_callbacks *callbacks,
                size_t callbacks_size, void *user_data) {
  quilex_session_callbacks table;
  if (!session_ptr || !callbacks ||
      !copy_callbacks(&table, callbacks, callbacks_size)) {
    return QUILEX_ERR_INVALID_ARGUMENT;
  }
  // Without a send callback no byte could ever leave the session.
  if (!table.send_callback) return QUILEX_ERR_INVALID_ARGUMENT;
  SessionBuilder builder;
  return builder.build(session_ptr, version, server, &table, user_data);
}

// Open streams exist while this side or the peer still has use for the
// connection after a GOAWAY.
bool goaway_closes(const quilex_session *session) {
  return (session->goaway_state & QUILEX_GOAWAY_SENT) &&
         (session->goaway_state & QUILEX_GOAWAY_CLOSE_ON_SEND);
}

}  // namespace

int quilex_session_client_new(quilex_session **session_ptr, uint16_t version,
                              const quilex_session_callbacks *callbacks,
                              void *user_data) {
  return session_new(session_ptr, version, 0, callbacks, kFirstCallbacksSize,
                     user_data);
}

int quilex_session_server_new(quilex_session **session_ptr, uint16_t version,
                              const quilex_session_callbacks *callbacks,
                              void *user_data) {
  return session_new(session_ptr, version, 1, callbacks, kFirstCallbacksSize,
                     user_data);
}

int quilex_session_client_new_sized(quilex_session **session_ptr,
                                    uint16_t version,
                                    const quilex_session_callbacks *callbacks,
                                    size_t callbacks_size, void *user_data) {
  return session_new(session_ptr, version, 0, callbacks, callbacks_size,
                     user_data);
}

int quilex_session_server_new_sized(quilex_session **session_ptr,
                                    uint16_t version,
                                    const quilex_session_callbacks *callbacks,
                                    size_t callbacks_size, void *user_data) {
  return session_new(session_ptr, version, 1, callbacks, callbacks_size,
                     user_data);
}

void quilex_session_del(quilex_session *session) {
  if (session == NULL) return;
  // No callback runs here: streams go without on_stream_close_callback.
  // The items go first: their release unlinks them from their streams.
  quilex::internal::ob_drain(&session->ob_queue, free_item);
  free_gather(&session->gather);
  reset_active(&session->active);
  quilex_map_each_free(&session->stream_map, free_stream_visitor, nullptr);
  quilex_map_free(&session->stream_map);
  quilex_zlib_deflate_free(&session->header_deflater);
  quilex_zlib_inflate_free(&session->header_inflater);
  quilex_buffer_free(&session->inbound.header_block);
  quilex_client_cert_vector_free(&session->cert_vector);
  // The buffers go with the record.
  delete session;
}

int quilex_session_set_option(quilex_session *session, int optname,
                              const void *optval, size_t optlen) {
  if (!session || !optval || optlen != sizeof(int)) {
    return QUILEX_ERR_INVALID_ARGUMENT;
  }
  int value;
  memcpy(&value, optval, sizeof(value));
  switch (optname) {
    case QUILEX_OPT_MANUAL_WINDOW_UPDATE:
      if (value) {
        session->option_flags |= QUILEX_OPTMASK_MANUAL_WINDOW_UPDATE;
      } else {
        session->option_flags &= ~uint32_t{QUILEX_OPTMASK_MANUAL_WINDOW_UPDATE};
      }
      return 0;
    case QUILEX_OPT_MAX_RECV_CTRL_FRAME_BUFFER:
      if (value < static_cast<int>(QUILEX_MIN_RECV_CTRL_FRAME_BUFFER) ||
          value > static_cast<int>(QUILEX_MAX_RECV_CTRL_FRAME_BUFFER_DEFAULT)) {
        return QUILEX_ERR_INVALID_ARGUMENT;
      }
      session->max_recv_ctrl_frame_buffer = static_cast<uint32_t>(value);
      return 0;
    case QUILEX_OPT_MAX_DATA_PAYLOAD:
      if (value < 1 || value > QUILEX_MAX_DATA_PAYLOAD_LENGTH) {
        return QUILEX_ERR_INVALID_ARGUMENT;
      }
      session->max_data_payload = static_cast<uint32_t>(value);
      return 0;
    case QUILEX_OPT_RECV_WINDOW_SLACK:
      if (value < 0) return QUILEX_ERR_INVALID_ARGUMENT;
      session->recv_window_slack = static_cast<uint32_t>(value);
      return 0;
    case QUILEX_OPT_MAX_QUEUED_PEER_FRAMES:
      if (value < 1) return QUILEX_ERR_INVALID_ARGUMENT;
      session->max_queued_peer_frames = static_cast<uint32_t>(value);
      return 0;
    case QUILEX_OPT_SEND_GATHER:
      if (value < 0) return QUILEX_ERR_INVALID_ARGUMENT;
      session->send_gather_limit = static_cast<uint32_t>(value);
      return 0;
    case QUILEX_OPT_MANUAL_CONSUME:
      if (value) {
        session->option_flags |= QUILEX_OPTMASK_MANUAL_CONSUME;
      } else {
        session->option_flags &= ~uint32_t{QUILEX_OPTMASK_MANUAL_CONSUME};
      }
      return 0;
    case QUILEX_OPT_UNLIMITED_PEER_WINDOW:
      if (value) {
        session->option_flags |= QUILEX_OPTMASK_UNLIMITED_PEER_WINDOW;
      } else {
        session->option_flags &=
            ~uint32_t{QUILEX_OPTMASK_UNLIMITED_PEER_WINDOW};
      }
      return 0;
    default:
      return QUILEX_ERR_INVALID_ARGUMENT;
  }
}

int quilex_session_want_read(quilex_session *session) {
  if (goaway_closes(session)) return 0;
  if (session->goaway_state == 0) return 1;
  return quilex_map_size(&session->stream_map) > 0 ? 1 : 0;
}

int quilex_session_want_write(quilex_session *session) {
  if (goaway_closes(session)) return 0;
  const quilex_ob_queue &q = session->ob_queue;
  // DATA waiting for the connection window and SYN_STREAMs held at the
  // peer's stream limit cannot go now.
  bool pending =
      session->active.item != nullptr ||
      session->gather.sent < session->gather.buf.size() ||
      q.counts[QUILEX_OB_CONTROL] > 0 ||
      (q.counts[QUILEX_OB_DATA] > 0 && !quilex::internal::data_gated(session)) ||
      (q.counts[QUILEX_OB_SYN] > 0 && quilex::internal::below_stream_limit(session));
  // After a GOAWAY a queued SYN_STREAM can only be reported as not sent,
  // which the next send call does: the application must make that call.
  const bool refusal_pending = session->goaway_state != 0 && q.counts[QUILEX_OB_SYN] > 0;
  if (!pending && !refusal_pending) return 0;
  if (session->goaway_state == 0 || refusal_pending) return 1;
  // A failing session still has its GOAWAY to write (and whatever goes
  // ahead of it), with or without open streams: the peer learns why the
  // connection ends only if the application keeps sending until it is out.
  // Once it is written, goaway_closes() above says no.
  if (session->goaway_state & QUILEX_GOAWAY_CLOSE_ON_SEND) return 1;
  return quilex_map_size(&session->stream_map) > 0 ? 1 : 0;
}

uint32_t quilex_session_get_next_unique_id(quilex_session *session) {
  // Unsigned arithmetic: a client hands out 1, 3, ..., 2147483647 and then
  // starts again at 1; a server 2, 4, ..., 2147483646 and again 2.
  if (session->next_unique_id < 0) {
    uint32_t first = session->is_server ? 2 : 1;
    session->next_unique_id = static_cast<int32_t>(first + 2);
    return first;
  }
  auto id = static_cast<uint32_t>(session->next_unique_id);
  session->next_unique_id = static_cast<int32_t>(id + 2u);
  return id;
}

void *quilex_session_get_stream_user_data(quilex_session *session,
                                          int32_t stream_id) {
  quilex_stream *stream = quilex_session_get_stream(session, stream_id);
  return stream ? stream->stream_user_data : nullptr;
}

int quilex_session_set_stream_user_data(quilex_session *session,
                                        int32_t stream_id,
                                        void *stream_user_data) {
  quilex_stream *stream = quilex_session_get_stream(session, stream_id);
  if (!stream) return QUILEX_ERR_INVALID_ARGUMENT;
  stream->stream_user_data = stream_user_data;
  return 0;
}

size_t quilex_session_get_outbound_queue_size(quilex_session *session) {
  const quilex_ob_queue &q = session->ob_queue;
  return q.counts[QUILEX_OB_CONTROL] + q.counts[QUILEX_OB_DATA] +
         q.counts[QUILEX_OB_SYN];
}

uint8_t quilex_session_get_pri_lowest(quilex_session *session) {
  switch (session->wire_version) {
    case 2:
      return 3;
    case 3:
      return 7;
    default:
      return 0;
  }
}

// ---------------------------------------------------------------------------
// Stream table

quilex_stream *quilex_session_get_stream(quilex_session *session,
                                         int32_t stream_id) {
  return reinterpret_cast<quilex_stream *>(
      quilex_map_find(&session->stream_map, stream_id));
}

quilex_stream *quilex_session_open_stream(quilex_session *session,
                                          int32_t stream_id, uint8_t flags,
                                          uint8_t pri, int initial_state,
                                          void *stream_user_data) {
  quilex_stream *stream = make_stream();
  if (!stream) return nullptr;
  // The peer's INITIAL_WINDOW_SIZE is stored as the 32-bit value it sent;
  // read as signed it may be negative (see the SETTINGS handler).
  quilex_stream_init(
      stream, stream_id, flags, pri, initial_state,
      static_cast<int32_t>(
          session->peer_settings[QUILEX_SETTINGS_INITIAL_WINDOW_SIZE]),
      stream_user_data);
  stream->recv_window_left =
      session->local_settings[QUILEX_SETTINGS_INITIAL_WINDOW_SIZE];
  if (quilex_map_insert(&session->stream_map, &stream->map_entry) != 0) {
    destroy_stream(stream);
    return nullptr;
  }
  if (quilex_session_is_my_stream_id(session, stream_id)) {
    ++session->outgoing_streams;
  } else {
    ++session->incoming_streams;
  }
  return stream;
}

int quilex_session_close_stream(quilex_session *session, int32_t stream_id,
                                uint32_t status_code) {
  quilex_stream *stream = quilex_session_get_stream(session, stream_id);
  if (!stream) return QUILEX_ERR_INVALID_ARGUMENT;
  // Still in the map during the callback, so its user data can be read.
  if (session->callbacks.on_stream_close_callback) {
    session->callbacks.on_stream_close_callback(session, stream_id, status_code,
                                                session->user_data);
  }
  if (quilex_session_is_my_stream_id(session, stream_id)) {
    --session->outgoing_streams;
  } else {
    --session->incoming_streams;
  }
  quilex_map_remove(&session->stream_map, stream_id);
  // A DATA frame still arriving for the stream finds it gone, as a lookup
  // by ID would.
  if (session->inbound.data_stream == stream) session->inbound.data_stream = nullptr;
  // DATA still queued for the stream stays queued and is dropped when it
  // comes out, as DATA for any closed stream.
  quilex::internal::detach_stream_items(stream);
  destroy_stream(stream);
  return 0;
}

int quilex_session_close_stream_if_shut_rdwr(quilex_session *session,
                                             quilex_stream *stream) {
  if ((stream->shut_flags & QUILEX_SHUT_RDWR) == QUILEX_SHUT_RDWR) {
    return quilex_session_close_stream(session, stream->stream_id, 0);
  }
  return 0;
}

void quilex_session_close_pushed_streams(quilex_session *session,
                                         int32_t stream_id,
                                         uint32_t status_code) {
  quilex_stream *stream = quilex_session_get_stream(session, stream_id);
  if (!stream) return;
  // Closing a pushed stream never touches the list of the named stream, but
  // the close callback may do anything the application likes; walk by index
  // and re-read the stream each round.
  for (size_t i = 0;; ++i) {
    stream = quilex_session_get_stream(session, stream_id);
    if (!stream || i >= stream->pushed.size()) break;
    quilex_session_close_stream(session, stream->pushed[i],
                                status_code);
  }
}

// ---------------------------------------------------------------------------
// SETTINGS support for the submission API

namespace {

int shift_recv_window(quilex_map_entry *entry, void *ptr) {
  reinterpret_cast<quilex_stream *>(entry)->recv_window_left += *static_cast<int64_t *>(ptr);
  return 0;
}

}  // namespace

void quilex_session_update_local_settings(quilex_session *session,
                                          quilex_settings_entry *iv,
                                          size_t niv) {
  for (size_t i = 0; i < niv; ++i) {
    QUILEX_ASSERT(iv[i].settings_id > 0 &&
                  iv[i].settings_id <= QUILEX_SETTINGS_MAX);
    if (iv[i].settings_id == QUILEX_SETTINGS_INITIAL_WINDOW_SIZE) {
      // A new initial window moves every open stream's receive window by
      // the difference, as the peer applies it to its send windows.
      int64_t change = static_cast<int64_t>(iv[i].value) -
                       session->local_settings[QUILEX_SETTINGS_INITIAL_WINDOW_SIZE];
      quilex_map_each(&session->stream_map, shift_recv_window, &change);
    }
    session->local_settings[iv[i].settings_id] = iv[i].value;
  }
}
