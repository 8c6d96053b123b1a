// SPDX-License-Identifier: MIT
/*
 * quilex_client_cert: the client's table of SPDY/3 CREDENTIAL slots.
 *
 * A SPDY/3 client proves with a CREDENTIAL frame that it holds a client
 * certificate for an origin and then names that proof in each SYN_STREAM by
 * a small 1-based slot number.  The server announces how many slots it
 * keeps (SETTINGS_CLIENT_CERTIFICATE_VECTOR_SIZE).  This vector remembers
 * which origin each slot was filled with.  The quilex_origin record and its
 * functions are public and declared in quilex.h.
 */
#ifndef QUILEX_CLIENT_CERT_H
#define QUILEX_CLIENT_CERT_H

#include <stddef.h>

#include <quilex/quilex.h>

typedef struct quilex_client_cert_vector {
  /* Slot k is element k-1; NULL is an empty slot.  The array and the
   * origins it points to are owned. */
  quilex_origin **vector;
  size_t size;      /* usable slots */
  size_t capacity;  /* allocated elements */
  size_t last_slot; /* slot filled by the latest put; 0 when none */
} quilex_client_cert_vector;

/* size empty slots (0 allocates nothing).  0 or QUILEX_ERR_NO_MEMORY (then
 * nothing is allocated and no release is needed). */
int quilex_client_cert_vector_init(
    quilex_client_cert_vector *certvec, size_t size);
/* Releases the held origins and the array. */
void quilex_client_cert_vector_free(
    quilex_client_cert_vector *certvec);
/* Growing past the capacity adds empty slots; a size within the capacity can
 * only shrink the vector, releasing the origins of the dropped slots.  0 or
 * QUILEX_ERR_NO_MEMORY with the vector unchanged. */
int quilex_client_cert_vector_resize(
    quilex_client_cert_vector *certvec, size_t size);
/* The slot number holding an origin equal to origin, or 0. */
size_t quilex_client_cert_vector_find(
    quilex_client_cert_vector *certvec, const quilex_origin *origin);
/* Stores a heap-allocated origin (malloc) in the slot after the latest one,
 * round-robin, releasing what that slot held, and returns the slot number.
 * The vector takes ownership, except when it has no slots: then it stores
 * nothing, returns 0 and the caller keeps the origin. */
size_t quilex_client_cert_vector_put(
    quilex_client_cert_vector *certvec, quilex_origin *origin);
/* The origin in slot (1-based), or NULL for 0, a slot past the size or an
 * empty slot. */
const quilex_origin *quilex_client_cert_vector_get_origin(
    quilex_client_cert_vector *certvec, size_t slot);

#endif /* QUILEX_CLIENT_CERT_H */
