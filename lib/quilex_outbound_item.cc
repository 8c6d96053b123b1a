// SPDX-License-Identifier: MIT
// Outbound items: their construction and release, their links to their
// stream, and the order of the session's queue.
#include "quilex_outbound_item.h"

#include <stdlib.h>

#include "quilex_frame.h"
#include "quilex_helper.h"
#include "quilex_stream.h"

void quilex_outbound_item_free(quilex_outbound_item *item) {
  if (item == NULL || item->is_data()) return;
  // A DATA record owns nothing; a control record what its type holds.
  quilex_frame *frame = &item->frame;
  switch (item->type()) {
    case QUILEX_SYN_STREAM:
      quilex_frame_syn_stream_free(&frame->syn_stream);
      break;
    case QUILEX_SYN_REPLY:
      quilex_frame_syn_reply_free(&frame->syn_reply);
      break;
    case QUILEX_HEADERS:
      quilex_frame_headers_free(&frame->headers);
      break;
    case QUILEX_SETTINGS:
      quilex_frame_settings_free(&frame->settings);
      break;
    case QUILEX_CREDENTIAL:
      quilex_frame_credential_free(&frame->credential);
      break;
    case QUILEX_NOOP:
      // The session never queues NOOP.
      QUILEX_ASSERT(item->type() != QUILEX_NOOP);
      break;
    default:
      // RST_STREAM, PING, GOAWAY, WINDOW_UPDATE and an item not filled in
      // own nothing.
      break;
  }
  item->frame = quilex_frame{};
}

namespace quilex::internal {

ItemPtr new_item(ItemKind kind) {
  // Zeroed: no links, no stream, no follow-up; a control frame of type 0
  // owns nothing until it is filled in.
  ItemPtr item(static_cast<quilex_outbound_item *>(
      calloc(1, sizeof(quilex_outbound_item))));
  if (item) item->kind = kind;
  return item;
}

int compare_outbound_items(const void *a, const void *b) {
  const auto *lhs = static_cast<const quilex_outbound_item *>(a);
  const auto *rhs = static_cast<const quilex_outbound_item *>(b);
  if (lhs->priority != rhs->priority) {
    return lhs->priority < rhs->priority ? -1 : 1;
  }
  auto lseq = static_cast<int64_t>(lhs->sequence);
  auto rseq = static_cast<int64_t>(rhs->sequence);
  if (lseq < rseq) return -1;
  if (lseq > rseq) return 1;
  return 0;
}

void attach_to_stream(quilex_outbound_item *item, quilex_stream *stream) {
  item->stream = stream;
  item->stream_next = stream->data_items;
  stream->data_items = item;
}

void detach_from_stream(quilex_outbound_item *item) {
  quilex_stream *stream = item->stream;
  if (!stream) return;
  // A stream rarely has more than one DATA item.
  for (quilex_outbound_item **at = &stream->data_items; *at;
       at = &(*at)->stream_next) {
    if (*at == item) {
      *at = item->stream_next;
      break;
    }
  }
  item->stream = nullptr;
  item->stream_next = nullptr;
}

void detach_stream_items(quilex_stream *stream) {
  quilex_outbound_item *item = stream->data_items;
  while (item) {
    quilex_outbound_item *next = item->stream_next;
    item->stream = nullptr;
    item->stream_next = nullptr;
    item = next;
  }
  stream->data_items = nullptr;
}

void free_item(quilex_outbound_item *item) {
  if (item == nullptr) return;
  if (item->is_data()) detach_from_stream(item);
  quilex_outbound_item_free(item);
  free(item);
}

}  // namespace quilex::internal
