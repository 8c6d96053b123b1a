// SPDX-License-Identifier: MIT
// Outbound items: release of what an item owns, and the order of the
// session's queues.
#include "quilex_outbound_item.h"

#include <stdlib.h>

#include "quilex_frame.h"
#include "quilex_helper.h"

static void free_control_frame(quilex_frame *frame, void *aux) {
  switch (frame->common.hd.type) {
    case QUILEX_SYN_STREAM: {
      quilex_frame_syn_stream_free(&frame->syn_stream);
      // The SYN_STREAM aux carries the request body's provider copy.
      auto *syn_aux = static_cast<quilex_syn_stream_aux *>(aux);
      if (syn_aux) free(syn_aux->data_provider);
      break;
    }
    case QUILEX_SYN_REPLY:
      // aux, if any, is the provider copy itself and is freed below.
      quilex_frame_syn_reply_free(&frame->syn_reply);
      break;
    case QUILEX_RST_STREAM:
      quilex_frame_rst_stream_free(&frame->rst_stream);
      break;
    case QUILEX_SETTINGS:
      quilex_frame_settings_free(&frame->settings);
      break;
    case QUILEX_NOOP:
      // The session never queues NOOP.
      QUILEX_ASSERT(frame->common.hd.type != QUILEX_NOOP);
      break;
    case QUILEX_PING:
      quilex_frame_ping_free(&frame->ping);
      break;
    case QUILEX_GOAWAY:
      quilex_frame_goaway_free(&frame->goaway);
      break;
    case QUILEX_HEADERS:
      quilex_frame_headers_free(&frame->headers);
      break;
    case QUILEX_WINDOW_UPDATE:
      quilex_frame_window_update_free(&frame->window_update);
      break;
    case QUILEX_CREDENTIAL:
      quilex_frame_credential_free(&frame->credential);
      break;
    default:
      break;
  }
}

void quilex_outbound_item_free(quilex_outbound_item *item) {
  if (item == NULL) return;
  QUILEX_ASSERT(item->category == QUILEX_ITEM_CONTROL ||
                item->category == QUILEX_ITEM_DATA);
  if (item->category == QUILEX_ITEM_DATA) {
    auto *data = static_cast<quilex_data *>(item->frame);
    if (data) quilex_frame_data_free(data);
    free(data);
  } else {
    auto *frame = static_cast<quilex_frame *>(item->frame);
    if (frame) free_control_frame(frame, item->aux);
    free(frame);
  }
  free(item->aux);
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
