// SPDX-License-Identifier: MIT
/*
 * quilex_pq: a binary min-heap of untyped element pointers, ordered by a
 * comparison function fixed at init.  The session's outbound frame queues
 * are two of these.  The queue lives in storage the caller provides and
 * never owns or frees its elements.
 */
#ifndef QUILEX_PQ_H
#define QUILEX_PQ_H

#include <stddef.h>

#include <quilex/quilex.h>

#ifdef __cplusplus
extern "C" {
#endif

/* compare(a, b) > 0 when a must leave the queue after b; 0 or less
 * otherwise.  Equal elements are never swapped, so a caller that needs a
 * fully determined order breaks ties inside compare. */
typedef int (*quilex_pq_compar)(const void *lhs, const void *rhs);

typedef struct quilex_pq {
  /* The heap: slot 0 is the top; the children of slot i are 2i+1, 2i+2. */
  void **items;
  size_t length;   /* elements held */
  size_t capacity; /* slots allocated in items */
  quilex_pq_compar compare;
} quilex_pq;

/* Allocates 128 slots.  0, or QUILEX_ERR_NO_MEMORY with items NULL (such a
 * queue may only be freed). */
int quilex_pq_init(quilex_pq *pq, quilex_pq_compar compare);
/* Releases the slot array, not the elements; safe to call twice. */
void quilex_pq_free(quilex_pq *pq);
/* 0, or QUILEX_ERR_NO_MEMORY with the queue unchanged.  The slot array
 * doubles when full and never shrinks. */
int quilex_pq_push(quilex_pq *pq, void *item);
/* The top element, or NULL when empty.  Does not remove it. */
void *quilex_pq_top(quilex_pq *pq);
/* Removes the top element; does nothing on an empty queue. */
void quilex_pq_pop(quilex_pq *pq);
/* 1 when empty, else 0. */
int quilex_pq_empty(quilex_pq *pq);
size_t quilex_pq_size(quilex_pq *pq);

#ifdef __cplusplus
}
#endif

#endif /* QUILEX_PQ_H */
