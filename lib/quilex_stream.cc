// SPDX-License-Identifier: MIT
// Stream records: initial values, shut bits, the pushed-stream list and the
// parked DATA item.
#include "quilex_stream.h"

#include <stdlib.h>
#include <string.h>

#include "quilex_helper.h"
#include "quilex_outbound_item.h"

void quilex_stream_init(quilex_stream *stream, int32_t stream_id,
                        uint8_t flags, uint8_t pri, int initial_state,
                        int32_t initial_window_size, void *stream_user_data) {
  quilex_map_entry_init(&stream->map_entry, stream_id);
  stream->stream_user_data = stream_user_data;
  stream->deferred_data = nullptr;
  stream->data_items = nullptr;
  stream->state = initial_state;
  stream->stream_id = stream_id;
  stream->send_window = initial_window_size;
  stream->recv_data_length = 0;
  stream->recv_window_left = 0;
  stream->consumed = 0;
  stream->open_flags = flags;
  stream->priority = pri;
  stream->shut_flags = QUILEX_SHUT_NONE;
  stream->deferred_flags = QUILEX_DEFERRED_NONE;
}

void quilex_stream_free(quilex_stream *stream) {
  stream->pushed.Reset();
  if (stream->deferred_data) {
    quilex::internal::free_item(stream->deferred_data);
    stream->deferred_data = nullptr;
  }
}

void quilex_stream_shutdown(quilex_stream *stream, int flag) {
  // The mask drops unrelated bits and the OR keeps earlier ones: 0x01 followed by flag 0x02 gives
  // 0x03.
  stream->shut_flags =
      static_cast<uint8_t>(stream->shut_flags | (flag & QUILEX_SHUT_RDWR));
}

int quilex_stream_add_pushed_stream(quilex_stream *stream, int32_t stream_id) {
  return stream->pushed.Push(stream_id) ? 0 : QUILEX_ERR_NO_MEMORY;
}

void quilex_stream_defer_data(quilex_stream *stream,
                              quilex_outbound_item *item, uint8_t flags) {
  // Overwriting a parked item would lose the pointer needed to free it.
  QUILEX_ASSERT(stream->deferred_data == NULL);
  stream->deferred_data = item;
  stream->deferred_flags = flags;
}

void quilex_stream_detach_deferred_data(quilex_stream *stream) {
  // If the pointer stayed, quilex_stream_free would free an item that now has another owner.
  stream->deferred_data = nullptr;
  stream->deferred_flags = QUILEX_DEFERRED_NONE;
}

void quilex_stream_update_initial_window_size(quilex_stream *stream,
                                              int32_t new_initial_window_size,
                                              int32_t old_initial_window_size) {
  // Bytes already in flight stay charged: only the difference applies.  The
  // peer controls both values, so the sum is computed wide and clamped to
  // the int32_t range rather than left to overflow.
  int64_t window = static_cast<int64_t>(stream->send_window) +
                   new_initial_window_size - old_initial_window_size;
  // A window of 1000 with the initial size cut from 65536 to 16384 becomes -48152, which is kept
  // as is.
  if (window > INT32_MAX) window = INT32_MAX;
  if (window < INT32_MIN) window = INT32_MIN;
  stream->send_window = static_cast<int32_t>(window);
}
