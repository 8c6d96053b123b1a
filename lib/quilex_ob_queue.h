// SPDX-License-Identifier: MIT
/*
 * quilex_ob_queue: the session's outbound queue, scheduled by level.
 *
 * Every item waits on one level, fixed by its priority: the session's own
 * frames on three levels of their own (the priorities below), then one
 * level per stream priority (0 highest).  Each level keeps three intrusive lists, ordered by
 * priority and then age (sequence): control frames, DATA items and
 * SYN_STREAMs.  A bitmap per kind marks the levels that hold anything, so
 * the next item is found with a count of trailing zeros and two head
 * comparisons, and taking it out is an unlink: the cost does not grow with
 * the number of queued items or open streams.
 *
 * Two gates act on whole kinds instead of single items: SYN_STREAMs are not
 * looked at while this endpoint has as many streams open as the peer
 * allows, and DATA is not looked at while the SPDY/3.1 connection window is
 * used up.  Nothing is moved when a gate closes or opens; the items keep
 * their places.
 */
#ifndef QUILEX_OB_QUEUE_H
#define QUILEX_OB_QUEUE_H

#include <stddef.h>
#include <stdint.h>

#include "quilex_outbound_item.h"

/* Levels: the three session levels, then stream priorities 0 to 7. */
#define QUILEX_OB_LEVELS 11

typedef enum {
  QUILEX_OB_CONTROL = 0, /* control frames other than SYN_STREAM */
  QUILEX_OB_DATA = 1,    /* DATA items */
  QUILEX_OB_SYN = 2,     /* SYN_STREAMs, held at the peer's stream limit */
  QUILEX_OB_KINDS = 3
} quilex_ob_kind;

typedef struct {
  quilex_outbound_item *head; /* first to leave */
  quilex_outbound_item *tail;
} quilex_ob_list;

typedef struct {
  quilex_ob_list lists[QUILEX_OB_KINDS][QUILEX_OB_LEVELS];
  uint32_t masks[QUILEX_OB_KINDS]; /* bit n: level n is not empty */
  size_t counts[QUILEX_OB_KINDS];  /* items held per kind */
  size_t peer_caused;              /* items with peer_caused set */
} quilex_ob_queue;

/* Queues the item in order of priority and then sequence.  An item with
 * the newest sequence is appended in constant time, as is one older than
 * everything on its level; anything else is placed by a walk from the head.
 * Never fails: the links live in the item. */
void quilex_ob_queue_insert(quilex_ob_queue *queue,
                            quilex_outbound_item *item);
/* Takes a queued item out of its list. */
void quilex_ob_queue_remove(quilex_ob_queue *queue,
                            quilex_outbound_item *item);
/* The first item of one kind (quilex_ob_kind), or NULL.  Inline, as the
 * earlier of two items below: the send path asks for every frame. */
inline quilex_outbound_item *quilex_ob_queue_first(const quilex_ob_queue *queue,
                                                   int kind) {
  const uint32_t mask = queue->masks[kind];
  if (mask == 0) return nullptr;
  return queue->lists[kind][__builtin_ctz(mask)].head;
}

namespace quilex::internal {

// Priorities of the session's own frames, each a level of its own ahead of
// all stream traffic.  PINGs go first, so that round-trip times measure the
// network and not our queue; then the CREDENTIAL a SYN_STREAM waits for;
// then SETTINGS, GOAWAY, the connection's WINDOW_UPDATE and the RST_STREAMs
// that answer the peer's errors: a failing session's GOAWAY must not wait
// behind queued DATA, nor may the peer's upload stall while our own
// downloads fill the connection.
constexpr int32_t kPingPriority = -10;
constexpr int32_t kCredentialPriority = -2;
constexpr int32_t kSessionPriority = -1;

// The level an item of this priority waits on.
int ob_level(int32_t priority);
// The list kind an item belongs to.
quilex_ob_kind ob_kind(const quilex_outbound_item *item);

// Whether a leaves before b: the smaller priority, then the older
// sequence (compared as signed 64 bits, as compare_outbound_items does).
inline bool ob_before(const quilex_outbound_item *a, const quilex_outbound_item *b) {
  if (a->priority != b->priority) return a->priority < b->priority;
  return static_cast<int64_t>(a->sequence) < static_cast<int64_t>(b->sequence);
}

// The earlier of two items (either may be NULL).
inline quilex_outbound_item *ob_earlier(quilex_outbound_item *a,
                                        quilex_outbound_item *b) {
  if (!a) return b;
  if (!b) return a;
  return ob_before(b, a) ? b : a;
}
// Empties the queue, handing every item to release.
template <typename Release>
void ob_drain(quilex_ob_queue *queue, Release release) {
  for (int kind = 0; kind < QUILEX_OB_KINDS; ++kind) {
    while (quilex_outbound_item *item = quilex_ob_queue_first(queue, kind)) {
      quilex_ob_queue_remove(queue, item);
      release(item);
    }
  }
}

}  // namespace quilex::internal

#endif /* QUILEX_OB_QUEUE_H */
