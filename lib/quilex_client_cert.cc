// SPDX-License-Identifier: MIT
// Origins and the client certificate vector.
//
// Slots are filled in the order 1, 2, ... and reused round-robin, and a
// resize empties slots from the end, so the occupied slots always form a
// prefix 1..k: find can stop at the first empty slot.
#include "quilex_client_cert.h"

#include <stdlib.h>
#include <string.h>

#include "quilex_helper.h"

namespace {

constexpr size_t kOriginFieldSize = sizeof(quilex_origin{}.host);
static_assert(sizeof(quilex_origin{}.scheme) == kOriginFieldSize);

// Length of s if it fits an origin field with its terminator, else
// kOriginFieldSize.  Looks at no more than the field size, whatever the
// string's length.
size_t bounded_length(const char *s) {
  size_t n = 0;
  while (n < kOriginFieldSize && s[n] != '\0') {
    ++n;
  }
  return n;
}

}  // namespace

int quilex_origin_set(quilex_origin *origin, const char *scheme,
                      const char *host, uint16_t port) {
  if (scheme == nullptr || host == nullptr) {
    return QUILEX_ERR_INVALID_ARGUMENT;
  }
  size_t scheme_len = bounded_length(scheme);
  size_t host_len = bounded_length(host);
  // Refuse rather than truncate: a truncated host would name another origin.
  if (scheme_len >= kOriginFieldSize || host_len >= kOriginFieldSize) {
    return QUILEX_ERR_INVALID_ARGUMENT;
  }
  memcpy(origin->scheme, scheme, scheme_len + 1);
  memcpy(origin->host, host, host_len + 1);
  origin->port = port;
  return 0;
}

int quilex_origin_equal(const quilex_origin *lhs, const quilex_origin *rhs) {
  return strcmp(lhs->scheme, rhs->scheme) == 0 &&
         strcmp(lhs->host, rhs->host) == 0 && lhs->port == rhs->port;
}

const char *quilex_origin_get_scheme(const quilex_origin *origin) {
  return origin->scheme;
}

const char *quilex_origin_get_host(const quilex_origin *origin) {
  return origin->host;
}

uint16_t quilex_origin_get_port(const quilex_origin *origin) {
  return origin->port;
}

int quilex_client_cert_vector_init(quilex_client_cert_vector *certvec,
                                   size_t size) {
  certvec->vector = nullptr;
  certvec->size = 0;
  certvec->capacity = 0;
  certvec->last_slot = 0;
  if (size > 0) {
    certvec->vector =
        static_cast<quilex_origin **>(calloc(size, sizeof(quilex_origin *)));
    if (certvec->vector == nullptr) {
      return QUILEX_ERR_NO_MEMORY;
    }
  }
  certvec->size = size;
  certvec->capacity = size;
  return 0;
}

void quilex_client_cert_vector_free(quilex_client_cert_vector *certvec) {
  for (size_t i = 0; i < certvec->size; ++i) {
    free(certvec->vector[i]);
  }
  free(certvec->vector);
  certvec->vector = nullptr;
  certvec->size = 0;
  certvec->capacity = 0;
  certvec->last_slot = 0;
}

int quilex_client_cert_vector_resize(quilex_client_cert_vector *certvec,
                                     size_t size) {
  if (size > certvec->capacity) {
    if (size > SIZE_MAX / sizeof(quilex_origin *)) {
      return QUILEX_ERR_NO_MEMORY;
    }
    quilex_origin **vector = static_cast<quilex_origin **>(
        realloc(certvec->vector, size * sizeof(quilex_origin *)));
    if (vector == nullptr) {
      return QUILEX_ERR_NO_MEMORY;
    }
    for (size_t i = certvec->capacity; i < size; ++i) {
      vector[i] = nullptr;
    }
    certvec->vector = vector;
    certvec->capacity = size;
    certvec->size = size;
    return 0;
  }
  for (size_t i = size; i < certvec->size; ++i) {
    free(certvec->vector[i]);
    certvec->vector[i] = nullptr;
  }
  if (size < certvec->size) {
    certvec->size = size;
  }
  if (certvec->last_slot > certvec->size) {
    certvec->last_slot = certvec->size;
  }
  return 0;
}

size_t quilex_client_cert_vector_find(quilex_client_cert_vector *certvec,
                                      const quilex_origin *origin) {
  for (size_t i = 0; i < certvec->size && certvec->vector[i] != nullptr; ++i) {
    if (quilex_origin_equal(certvec->vector[i], origin)) {
      return i + 1;
    }
  }
  return 0;
}

size_t quilex_client_cert_vector_put(quilex_client_cert_vector *certvec,
                                     quilex_origin *origin) {
  if (certvec->size == 0) {
    return 0;
  }
  // The slot after the latest one, wrapping to 1: the slot overwritten is
  // always the one filled longest ago.
  size_t slot = certvec->last_slot == certvec->size ? 1 : certvec->last_slot + 1;
  free(certvec->vector[slot - 1]);
  certvec->vector[slot - 1] = origin;
  certvec->last_slot = slot;
  return slot;
}

const quilex_origin *quilex_client_cert_vector_get_origin(
    quilex_client_cert_vector *certvec, size_t slot) {
  if (slot == 0 || slot > certvec->size) {
    return nullptr;
  }
  return certvec->vector[slot - 1];
}
