// SPDX-License-Identifier: MIT
// Outbound items: release of what an item owns, and the order of the
// session's queues.
#include "quilex_outbound_item.h"

#include <stdlib.h>

#include "quilex_frame.h"
#include "quilex_helper.h"
#include "quilex_stream.h"

namespace {

using Release = void (*)(quilex_outbound_item *);

// What a control item holds: a quilex_frame whose record for its type owns
// its contents, and an aux record (or nothing) owned beside it.
template <typename Record, Record quilex_frame::*Member, void (*FreeRecord)(Record *)>
void release_control(quilex_outbound_item *item) {
  auto *frame = static_cast<quilex_frame *>(item->frame);
  if (frame) FreeRecord(&(frame->*Member));
  free(frame);
  free(item->aux);
}

// A SYN_STREAM's aux carries the request body's provider copy.
void release_syn_stream(quilex_outbound_item *item) {
  auto *aux = static_cast<quilex_syn_stream_aux *>(item->aux);
  if (aux) free(aux->data_provider);
  release_control<quilex_syn_stream, &quilex_frame::syn_stream,
                  quilex_frame_syn_stream_free>(item);
}

// A DATA item: the quilex_data record (which owns nothing else).
void release_data(quilex_outbound_item *item) {
  auto *data = static_cast<quilex_data *>(item->frame);
  if (data) quilex_frame_data_free(data);
  free(data);
  free(item->aux);
}

// A frame type this table does not know owns nothing beyond its record.
void release_plain(quilex_outbound_item *item) {
  free(item->frame);
  free(item->aux);
}

// The session never queues NOOP.
void release_noop(quilex_outbound_item *item) {
  QUILEX_ASSERT(static_cast<quilex_frame *>(item->frame)->common.hd.type !=
                QUILEX_NOOP);
}

// Release of a control item by frame type (SYN_REPLY's aux is the body's
// provider copy itself).
constexpr Release kControlRelease[] = {
    release_plain,
    release_syn_stream,
    release_control<quilex_syn_reply, &quilex_frame::syn_reply,
                    quilex_frame_syn_reply_free>,
    release_control<quilex_rst_stream, &quilex_frame::rst_stream,
                    quilex_frame_rst_stream_free>,
    release_control<quilex_settings, &quilex_frame::settings,
                    quilex_frame_settings_free>,
    release_noop,
    release_control<quilex_ping, &quilex_frame::ping, quilex_frame_ping_free>,
    release_control<quilex_goaway, &quilex_frame::goaway,
                    quilex_frame_goaway_free>,
    release_control<quilex_headers, &quilex_frame::headers,
                    quilex_frame_headers_free>,
    release_control<quilex_window_update, &quilex_frame::window_update,
                    quilex_frame_window_update_free>,
    release_control<quilex_credential, &quilex_frame::credential,
                    quilex_frame_credential_free>,
};
static_assert(sizeof(kControlRelease) / sizeof(kControlRelease[0]) ==
              QUILEX_CREDENTIAL + 1);

}  // namespace

namespace quilex::internal {

void (*item_release_for(const quilex_outbound_item *item))(
    quilex_outbound_item *) {
  QUILEX_ASSERT(item->category == QUILEX_ITEM_CONTROL ||
                item->category == QUILEX_ITEM_DATA);
  if (item->category == QUILEX_ITEM_DATA) return release_data;
  const auto *frame = static_cast<const quilex_frame *>(item->frame);
  if (!frame) return release_plain;
  uint16_t type = frame->common.hd.type;
  return type <= QUILEX_CREDENTIAL ? kControlRelease[type] : release_plain;
}

}  // namespace quilex::internal

void quilex_outbound_item_free(quilex_outbound_item *item) {
  if (item == NULL) return;
  // Items the session builds carry their release; a record filled by hand
  // is released by its kind.
  auto release =
      item->release ? item->release : quilex::internal::item_release_for(item);
  release(item);
  item->frame = nullptr;
  item->aux = nullptr;
}

namespace quilex::internal {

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

}  // namespace quilex::internal

namespace quilex::internal {

// A DATA item and the stream it points at: the stream lists its items so
// that closing it can clear their pointers.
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
  if (item->category == QUILEX_ITEM_DATA) detach_from_stream(item);
  quilex_outbound_item_free(item);
  free(item);
}

}  // namespace quilex::internal
