// SPDX-License-Identifier: MIT
// The submission API: argument checks, private copies, and queuing.  Nothing
// is written here; stream existence and state are checked when the frame
// reaches the head of the queue.
#include "quilex_submit.h"

#include <stdlib.h>
#include <string.h>

#include "quilex_frame.h"
#include "quilex_helper.h"

using quilex::internal::FreeOnExit;

namespace {

using quilex::internal::ItemKind;
using quilex::internal::ItemPtr;

bool has_usable_provider(const quilex_data_provider *data_prd) {
  return data_prd && data_prd->read_callback;
}

// The body that follows a SYN_STREAM or SYN_REPLY: a copy of the provider
// when it is usable, else none.
quilex_data_provider body_of(const quilex_data_provider *data_prd) {
  return has_usable_provider(data_prd) ? *data_prd : quilex_data_provider{};
}

// The application's header array, checked and copied (names lower-cased,
// pairs sorted) before anything else is allocated, so that an unacceptable
// array is refused as such whatever memory is left.
int copy_nv(FreeOnExit<char *> *out, const char **nv) {
  char **copy;
  const int rv = quilex_frame_nv_checked_copy(&copy, nv);
  if (rv == 0) out->reset(copy);
  return rv;
}

int submit_syn_stream_shared(quilex_session *session, uint8_t flags,
                             int32_t assoc_stream_id, uint8_t pri,
                             const char **nv,
                             const quilex_data_provider *data_prd,
                             void *stream_user_data) {
  if (!session) return QUILEX_ERR_INVALID_ARGUMENT;
  // Out-of-range priorities are lowered, never refused.
  uint8_t lowest = quilex_session_get_pri_lowest(session);
  if (pri > lowest) pri = lowest;
  // Only a server associates a new stream with another (server push).
  if (assoc_stream_id != 0 && !session->is_server) assoc_stream_id = 0;
  FreeOnExit<char *> nv_copy;
  int rv = copy_nv(&nv_copy, nv);
  if (rv != 0) return rv;
  ItemPtr item = quilex::internal::new_item(ItemKind::kControl);
  if (!item) return QUILEX_ERR_NO_MEMORY;
  // The record owns the header copy from here on, the queue the item.
  quilex_frame_syn_stream_init(
      &item->frame.syn_stream, session->wire_version,
      flags & (QUILEX_FLAG_FIN | QUILEX_FLAG_UNIDIRECTIONAL), 0,
      assoc_stream_id, pri, nv_copy.release());
  item->follow.body = body_of(data_prd);
  item->follow.stream_user_data = stream_user_data;
  quilex::internal::queue_item(session, std::move(item));
  return 0;
}

// SYN_REPLY or HEADERS with the header copy made by copy_nv (the record
// takes it over); body goes with a SYN_REPLY only.
template <typename Init>
int submit_header_frame(quilex_session *session, FreeOnExit<char *> *nv_copy,
                        const quilex_data_provider &body, Init init) {
  ItemPtr item = quilex::internal::new_item(ItemKind::kControl);
  if (!item) return QUILEX_ERR_NO_MEMORY;
  init(&item->frame, nv_copy->release());
  item->follow.body = body;
  quilex::internal::queue_item(session, std::move(item));
  return 0;
}

}  // namespace

int quilex_submit_request(quilex_session *session, uint8_t pri,
                          const char **nv,
                          const quilex_data_provider *data_prd,
                          void *stream_user_data) {
  // Without a body the request ends with its SYN_STREAM.
  uint8_t flags = has_usable_provider(data_prd) ? 0 : QUILEX_FLAG_FIN;
  return submit_syn_stream_shared(session, flags, 0, pri, nv, data_prd,
                                  stream_user_data);
}

int quilex_submit_syn_stream(quilex_session *session, uint8_t flags,
                             int32_t assoc_stream_id, uint8_t pri,
                             const char **nv, void *stream_user_data) {
  return submit_syn_stream_shared(session, flags, assoc_stream_id, pri, nv,
                                  nullptr, stream_user_data);
}

int quilex_submit_response(quilex_session *session, int32_t stream_id,
                           const char **nv,
                           const quilex_data_provider *data_prd) {
  if (!session) return QUILEX_ERR_INVALID_ARGUMENT;
  FreeOnExit<char *> nv_copy;
  int rv = copy_nv(&nv_copy, nv);
  if (rv != 0) return rv;
  const quilex_data_provider body = body_of(data_prd);
  // Without a body the response ends with its SYN_REPLY.
  uint8_t flags = body.read_callback ? 0 : QUILEX_FLAG_FIN;
  return submit_header_frame(
      session, &nv_copy, body, [&](quilex_frame *f, char **copy) {
        quilex_frame_syn_reply_init(&f->syn_reply, session->wire_version, flags,
                                    stream_id, copy);
      });
}

int quilex_submit_syn_reply(quilex_session *session, uint8_t flags,
                            int32_t stream_id, const char **nv) {
  if (!session) return QUILEX_ERR_INVALID_ARGUMENT;
  FreeOnExit<char *> nv_copy;
  const int rv = copy_nv(&nv_copy, nv);
  if (rv != 0) return rv;
  return submit_header_frame(
      session, &nv_copy, quilex_data_provider{},
      [&](quilex_frame *f, char **copy) {
        quilex_frame_syn_reply_init(&f->syn_reply, session->wire_version,
                                    flags & QUILEX_FLAG_FIN, stream_id,
                                    copy);
      });
}

int quilex_submit_headers(quilex_session *session, uint8_t flags,
                          int32_t stream_id, const char **nv) {
  if (!session) return QUILEX_ERR_INVALID_ARGUMENT;
  FreeOnExit<char *> nv_copy;
  const int rv = copy_nv(&nv_copy, nv);
  if (rv != 0) return rv;
  return submit_header_frame(
      session, &nv_copy, quilex_data_provider{},
      [&](quilex_frame *f, char **copy) {
        quilex_frame_headers_init(&f->headers, session->wire_version,
                                  flags & QUILEX_FLAG_FIN, stream_id, copy);
      });
}

int quilex_submit_data(quilex_session *session, int32_t stream_id,
                       uint8_t flags, const quilex_data_provider *data_prd) {
  // A provider without a read callback could never produce the data.
  if (!session || !has_usable_provider(data_prd)) {
    return QUILEX_ERR_INVALID_ARGUMENT;
  }
  return quilex::internal::queue_data(session, stream_id, flags, data_prd);
}

int quilex_submit_data_writer(quilex_session *session, int32_t stream_id,
                              uint8_t flags, const quilex_data_writer *writer) {
  if (!session || !writer || !writer->length_callback ||
      !writer->write_callback) {
    return QUILEX_ERR_INVALID_ARGUMENT;
  }
  return quilex::internal::queue_data_writer(session, stream_id, flags, writer);
}

int quilex_submit_rst_stream(quilex_session *session, int32_t stream_id,
                             uint32_t status_code) {
  if (!session) return QUILEX_ERR_INVALID_ARGUMENT;
  return quilex_session_add_rst_stream(session, stream_id, status_code);
}

int quilex_submit_ping(quilex_session *session) {
  if (!session) return QUILEX_ERR_INVALID_ARGUMENT;
  // Take the ID only once the PING is sure to be queued, so a failed call
  // leaves the ID sequence untouched.
  int32_t saved = session->next_unique_id;
  uint32_t unique_id = quilex_session_get_next_unique_id(session);
  int rv = quilex_session_add_ping(session, unique_id);
  if (rv != 0) session->next_unique_id = saved;
  return rv;
}

int quilex_submit_goaway(quilex_session *session, uint32_t status_code) {
  if (!session) return QUILEX_ERR_INVALID_ARGUMENT;
  return quilex_session_add_goaway(session, session->last_peer_stream_id,
                                   status_code);
}

int quilex_submit_settings(quilex_session *session, uint8_t flags,
                           const quilex_settings_entry *iv, size_t niv) {
  if (!session || (niv > 0 && !iv)) return QUILEX_ERR_INVALID_ARGUMENT;
  // Every ID in range and none twice; checked before anything is allocated.
  bool seen[QUILEX_SETTINGS_MAX + 1] = {};
  for (size_t i = 0; i < niv; ++i) {
    int32_t id = iv[i].settings_id;
    if (id <= 0 || id > QUILEX_SETTINGS_MAX || seen[id]) {
      return QUILEX_ERR_INVALID_ARGUMENT;
    }
    seen[id] = true;
  }
  // SETTINGS packs as 12 + 8 * niv bytes with a 24-bit length; the check
  // above already bounds niv to QUILEX_SETTINGS_MAX.
  ItemPtr item = quilex::internal::new_item(ItemKind::kControl);
  if (!item) return QUILEX_ERR_NO_MEMORY;
  quilex_settings_entry *iv_copy = quilex_frame_iv_copy(iv, niv);
  if (!iv_copy) return QUILEX_ERR_NO_MEMORY;
  quilex_frame_iv_sort(iv_copy, niv);
  quilex_frame_settings_init(&item->frame.settings, session->wire_version,
                             flags, iv_copy, niv);
  quilex::internal::queue_item(session, std::move(item));
  // In force from now on, before the frame is sent: the receive side reads
  // the local concurrent-stream limit and window from here.
  quilex_session_update_local_settings(session, iv_copy, niv);
  return 0;
}

namespace {

// Lowers an unacknowledged-bytes counter by delta, not below 0.
void lower_counter(int32_t *counter, int32_t delta) {
  *counter = delta > *counter ? 0 : *counter - delta;
}

}  // namespace

int quilex_submit_window_update(quilex_session *session, int32_t stream_id,
                                int32_t delta_window_size) {
  if (!session || delta_window_size <= 0) return QUILEX_ERR_INVALID_ARGUMENT;
  if (stream_id == 0) {
    lower_counter(&session->conn_recv_data_length, delta_window_size);
    lower_counter(&session->conn_consumed, delta_window_size);
  } else {
    quilex_stream *stream = quilex_session_get_stream(session, stream_id);
    if (!stream) return QUILEX_ERR_STREAM_CLOSED;
    lower_counter(&stream->recv_data_length, delta_window_size);
    lower_counter(&stream->consumed, delta_window_size);
  }
  return quilex_session_add_window_update(session, stream_id,
                                          delta_window_size);
}
