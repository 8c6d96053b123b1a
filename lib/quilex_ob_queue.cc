// SPDX-License-Identifier: MIT
// The session's outbound queue: intrusive lists per level and kind, with a
// bitmap of the levels that hold items.
#include "quilex_ob_queue.h"

#include "quilex_frame.h"
#include "quilex_helper.h"

using quilex::internal::ob_before;
using quilex::internal::ob_kind;
using quilex::internal::ob_level;

namespace {

// Levels 0 to 2 belong to the session's own frames.
constexpr int kFirstStreamLevel = 3;


}  // namespace

namespace quilex::internal {

int ob_level(int32_t priority) {
  if (priority <= kPingPriority) return 0;
  if (priority <= kCredentialPriority) return 1;
  if (priority <= kSessionPriority) return 2;
  if (priority > QUILEX_OB_LEVELS - kFirstStreamLevel - 1) {
    return QUILEX_OB_LEVELS - 1;
  }
  return kFirstStreamLevel + priority;
}

quilex_ob_kind ob_kind(const quilex_outbound_item *item) {
  if (item->is_data()) return QUILEX_OB_DATA;
  return item->type() == QUILEX_SYN_STREAM ? QUILEX_OB_SYN : QUILEX_OB_CONTROL;
}


}  // namespace quilex::internal

void quilex_ob_queue_insert(quilex_ob_queue *queue,
                            quilex_outbound_item *item) {
  if (item->peer_caused) ++queue->peer_caused;
  quilex_ob_kind kind = ob_kind(item);
  int level = ob_level(item->priority);
  quilex_ob_list &list = queue->lists[kind][level];
  // The item goes in front of the first item it precedes; usually it is
  // the newest and goes last.
  quilex_outbound_item *at = nullptr;
  if (list.tail && ob_before(item, list.tail)) {
    at = list.head;
    while (!ob_before(item, at)) at = at->ob_next;
  }
  item->ob_next = at;
  item->ob_prev = at ? at->ob_prev : list.tail;
  if (item->ob_prev) {
    item->ob_prev->ob_next = item;
  } else {
    list.head = item;
  }
  if (at) {
    at->ob_prev = item;
  } else {
    list.tail = item;
  }
  queue->masks[kind] |= uint32_t{1} << level;
  ++queue->counts[kind];
}

void quilex_ob_queue_remove(quilex_ob_queue *queue,
                            quilex_outbound_item *item) {
  if (item->peer_caused) --queue->peer_caused;
  quilex_ob_kind kind = ob_kind(item);
  int level = ob_level(item->priority);
  quilex_ob_list &list = queue->lists[kind][level];
  if (item->ob_prev) {
    item->ob_prev->ob_next = item->ob_next;
  } else {
    QUILEX_ASSERT(list.head == item);
    list.head = item->ob_next;
  }
  if (item->ob_next) {
    item->ob_next->ob_prev = item->ob_prev;
  } else {
    list.tail = item->ob_prev;
  }
  item->ob_prev = nullptr;
  item->ob_next = nullptr;
  // Tested after the unlink, so the bit goes only with the level's last item.
  if (!list.head) queue->masks[kind] &= ~(uint32_t{1} << level);
  --queue->counts[kind];
}

