// SPDX-License-Identifier: MIT
// Binary min-heap of untyped pointers.
//
// The send path takes the top of the outbound queues once per frame, so
// push and pop are O(log n) sifts with one comparison per step, and nothing
// is allocated on push until the slot array is full.
#include "quilex_pq.h"

#include <stdlib.h>

#include "quilex_helper.h"

namespace {

constexpr size_t kInitialCapacity = 128;

void swap_slots(quilex_pq *pq, size_t i, size_t j) {
  void *t = pq->items[i];
  pq->items[i] = pq->items[j];
  pq->items[j] = t;
}

void sift_up(quilex_pq *pq, size_t i) {
  while (i > 0) {
    size_t parent = (i - 1) / 2;
    if (pq->compare(pq->items[parent], pq->items[i]) > 0) {
      swap_slots(pq, parent, i);
      i = parent;
    } else {
      return;
    }
  }
}

void sift_down(quilex_pq *pq, size_t i) {
  for (;;) {
    size_t best = i;
    // The second child is compared against the winner so far, so the
    // smaller of the two children moves up.
    for (size_t c = 2 * i + 1; c <= 2 * i + 2 && c < pq->length; ++c) {
      if (pq->compare(pq->items[best], pq->items[c]) > 0) {
        best = c;
      }
    }
    if (best == i) {
      return;
    }
    swap_slots(pq, i, best);
    i = best;
  }
}

}  // namespace

int quilex_pq_init(quilex_pq *pq, quilex_pq_compar compare) {
  pq->length = 0;
  pq->capacity = 0;
  pq->compare = compare;
  pq->items = static_cast<void **>(malloc(kInitialCapacity * sizeof(void *)));
  if (pq->items == nullptr) {
    return QUILEX_ERR_NO_MEMORY;
  }
  pq->capacity = kInitialCapacity;
  return 0;
}

void quilex_pq_free(quilex_pq *pq) {
  free(pq->items);
  pq->items = nullptr;
  // A freed queue reads as empty rather than pointing at released slots.
  pq->length = 0;
  pq->capacity = 0;
}

int quilex_pq_push(quilex_pq *pq, void *item) {
  if (pq->length == pq->capacity) {
    // A queue whose init failed has no slots and must stay unusable: the
    // doubling below would otherwise start again from zero.
    if (pq->capacity == 0 || pq->capacity > SIZE_MAX / 2 / sizeof(void *)) {
      return QUILEX_ERR_NO_MEMORY;
    }
    size_t capacity = pq->capacity * 2;
    void **items =
        static_cast<void **>(realloc(pq->items, capacity * sizeof(void *)));
    if (items == nullptr) {
      return QUILEX_ERR_NO_MEMORY;
    }
    pq->items = items;
    pq->capacity = capacity;
  }
  pq->items[pq->length] = item;
  ++pq->length;
  sift_up(pq, pq->length - 1);
  return 0;
}

void *quilex_pq_top(quilex_pq *pq) {
  if (pq->length == 0) {
    return nullptr;
  }
  return pq->items[0];
}

void quilex_pq_pop(quilex_pq *pq) {
  if (pq->length == 0) {
    return;
  }
  pq->items[0] = pq->items[pq->length - 1];
  --pq->length;
  sift_down(pq, 0);
}

int quilex_pq_empty(quilex_pq *pq) { return pq->length == 0; }

size_t quilex_pq_size(quilex_pq *pq) { return pq->length; }
