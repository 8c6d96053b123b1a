// SPDX-License-Identifier: MIT
// Singly linked FIFO queue of untyped pointers; one heap cell per element.
#include "quilex_queue.h"

#include <stdlib.h>

#include "quilex_helper.h"

// Chains heap cells from front to back through next, appending at the back and removing at the
// front; front and back are both null exactly when the queue is empty, a state that init must set
// up before any other call.
void quilex_queue_init(quilex_queue *queue) {
  queue->front = nullptr;
  queue->back = nullptr;
}

void quilex_queue_free(quilex_queue *queue) {
  if (queue == nullptr) {
    return;
  }
  quilex_queue_cell *cell = queue->front;
  while (cell != nullptr) {
    // Read before the cell is released.
    quilex_queue_cell *next = cell->next;
    free(cell);
    cell = next;
  }
  // A second free or a later push then finds an empty queue.
  queue->front = nullptr;
  queue->back = nullptr;
}

int quilex_queue_push(quilex_queue *queue, void *data) {
  quilex_queue_cell *cell =
      static_cast<quilex_queue_cell *>(malloc(sizeof(quilex_queue_cell)));
  if (cell == nullptr) {
    return QUILEX_ERR_NO_MEMORY;
  }
  cell->data = data;
  cell->next = nullptr;
  if (queue->back != nullptr) {
    queue->back->next = cell;
  } else {
    queue->front = cell;
  }
  queue->back = cell;
  return 0;
}

void quilex_queue_pop(quilex_queue *queue) {
  quilex_queue_cell *front = queue->front;
  QUILEX_ASSERT(front);
  queue->front = front->next;
  // The only cell is leaving; a stale back would make the next push write into freed memory.
  if (queue->back == front) {
    queue->back = nullptr;
  }
  free(front);
}

void *quilex_queue_front(quilex_queue *queue) {
  QUILEX_ASSERT(queue->front);
  return queue->front->data;
}

void *quilex_queue_back(quilex_queue *queue) {
  QUILEX_ASSERT(queue->back);
  return queue->back->data;
}

int quilex_queue_empty(quilex_queue *queue) { return queue->front == nullptr; }
