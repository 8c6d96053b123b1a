// SPDX-License-Identifier: MIT
/*
 * quilex_map: the session's table of streams, keyed by 32-bit stream ID.
 *
 * An intrusive hash table with separate chaining: the stored record embeds a
 * quilex_map_entry (the stream record puts it first), so insertion allocates
 * nothing per entry and a found entry is the record itself.  The map owns
 * only its bucket array, never the entries.
 */
#ifndef QUILEX_MAP_H
#define QUILEX_MAP_H

#include <stddef.h>
#include <stdint.h>

#include <quilex/quilex.h>

typedef struct quilex_map_entry {
  struct quilex_map_entry *next; /* next entry in the bucket, NULL at end */
  int32_t key;                   /* the stream ID */
} quilex_map_entry;

typedef struct quilex_map {
  quilex_map_entry **table; /* bucket heads, NULL for an empty bucket */
  uint32_t tablelen;        /* power of two, 16 at init */
  size_t size;              /* entries held */
} quilex_map;

/* Visits one entry; ptr is the caller's pointer. */
typedef int (*quilex_map_visitor)(quilex_map_entry *entry, void *ptr);

/* Allocates 16 empty buckets.  0 or QUILEX_ERR_NO_MEMORY. */
int quilex_map_init(quilex_map *map);
/* Releases the bucket array only; the entries stay the caller's. */
void quilex_map_free(quilex_map *map);
/* Every entry passes through this before its first insert. */
void quilex_map_entry_init(quilex_map_entry *entry, int32_t key);
/* 0; QUILEX_ERR_INVALID_ARGUMENT when the key is already present (the entry
 * is not inserted); QUILEX_ERR_NO_MEMORY when the table could not grow. */
int quilex_map_insert(quilex_map *map, quilex_map_entry *entry);
namespace quilex::internal {

// Stream IDs are small consecutive odd or even numbers; mixing the high bits
// into the low ones spreads them over the buckets.  The shifts act on the
// bits of the signed key as an arithmetic right shift would (sign bits come
// in from the top), computed on unsigned values so that no shift of a
// negative number is involved.
inline uint32_t map_asr(uint32_t v, unsigned n) {
  uint32_t shifted = v >> n;
  if (v & 0x80000000u) {
    shifted |= ~(0xFFFFFFFFu >> n);
  }
  return shifted;
}

// The bucket of key in a table of tablelen (a power of two) buckets.
inline uint32_t map_hash(int32_t key, uint32_t tablelen) {
  uint32_t h = static_cast<uint32_t>(key);
  h ^= map_asr(h, 20) ^ map_asr(h, 12);
  h ^= map_asr(h, 7) ^ map_asr(h, 4);
  return h & (tablelen - 1);
}

}  // namespace quilex::internal

/* The entry with key, or NULL.  Inline: nearly every frame sent or
 * received looks its stream up. */
inline quilex_map_entry *quilex_map_find(const quilex_map *map, int32_t key) {
  for (quilex_map_entry *e = map->table[quilex::internal::map_hash(key, map->tablelen)];
       e != nullptr; e = e->next) {
    if (e->key == key) {
      return e;
    }
  }
  return nullptr;
}
/* Unlinks the entry with key (the caller still owns it).  0, or
 * QUILEX_ERR_INVALID_ARGUMENT when no entry has the key. */
int quilex_map_remove(quilex_map *map, int32_t key);
/* Calls func on every entry in bucket order; stops at the first nonzero
 * result and returns it, else returns 0.  func must not insert, remove or
 * release entries of this map. */
int quilex_map_each(quilex_map *map, quilex_map_visitor func,
                    void *ptr);
/* Calls func on every entry so that it may release it (results ignored)
 * and leaves every bucket empty. */
void quilex_map_each_free(quilex_map *map,
                          quilex_map_visitor func, void *ptr);
size_t quilex_map_size(quilex_map *map);

#endif /* QUILEX_MAP_H */
