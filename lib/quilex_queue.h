// SPDX-License-Identifier: MIT
/*
 * quilex_queue: a singly linked first-in-first-out queue of untyped
 * pointers.  Cells are owned by the queue; the elements are not.
 */
#ifndef QUILEX_QUEUE_H
#define QUILEX_QUEUE_H

#include <quilex/quilex.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct quilex_queue_cell {
  void *data;                     /* the element, not owned */
  struct quilex_queue_cell *next; /* the next newer cell, NULL at the back */
} quilex_queue_cell;

typedef struct quilex_queue {
  quilex_queue_cell *front; /* oldest cell, NULL when empty */
  quilex_queue_cell *back;  /* newest cell, NULL when empty */
} quilex_queue;

void quilex_queue_init(quilex_queue *queue);
/* Releases every cell, not the elements.  NULL is accepted. */
void quilex_queue_free(quilex_queue *queue);
/* Appends data.  0, or QUILEX_ERR_NO_MEMORY with the queue unchanged. */
int quilex_queue_push(quilex_queue *queue, void *data);
/* Removes the front cell.  The queue must not be empty. */
void quilex_queue_pop(quilex_queue *queue);
/* The oldest / newest element.  The queue must not be empty. */
void *quilex_queue_front(quilex_queue *queue);
void *quilex_queue_back(quilex_queue *queue);
/* 1 when empty, else 0. */
int quilex_queue_empty(quilex_queue *queue);

#ifdef __cplusplus
}
#endif

#endif /* QUILEX_QUEUE_H */
