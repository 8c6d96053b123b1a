// SPDX-License-Identifier: MIT
// Intrusive chained hash table keyed by stream ID.
//
// Stream lookup happens for nearly every frame sent or received, so find is
// one hash and a short chain walk: the table doubles on insert before it
// would hold more than three quarters as many entries as buckets.
#include "quilex_map.h"

#include <stdlib.h>

#include "quilex_helper.h"

using quilex::internal::map_hash;

namespace {

constexpr uint32_t kInitialTableLen = 16;

quilex_map_entry **alloc_table(uint32_t tablelen) {
  return static_cast<quilex_map_entry **>(
      calloc(tablelen, sizeof(quilex_map_entry *)));
}

int grow(quilex_map *map) {
  if (map->tablelen > UINT32_MAX / 2) {
    return QUILEX_ERR_NO_MEMORY;
  }
  uint32_t tablelen = map->tablelen * 2;
  quilex_map_entry **table = alloc_table(tablelen);
  if (table == nullptr) {
    return QUILEX_ERR_NO_MEMORY;
  }
  for (uint32_t i = 0; i < map->tablelen; ++i) {
    quilex_map_entry *entry = map->table[i];
    while (entry != nullptr) {
      quilex_map_entry *next = entry->next;
      uint32_t h = map_hash(entry->key, tablelen);
      entry->next = table[h];
      table[h] = entry;
      entry = next;
    }
  }
  free(map->table);
  map->table = table;
  map->tablelen = tablelen;
  return 0;
}

}  // namespace

int quilex_map_init(quilex_map *map) {
  map->tablelen = kInitialTableLen;
  map->size = 0;
  map->table = alloc_table(kInitialTableLen);
  if (map->table == nullptr) {
    return QUILEX_ERR_NO_MEMORY;
  }
  return 0;
}

void quilex_map_free(quilex_map *map) {
  free(map->table);
  map->table = nullptr;
}

void quilex_map_entry_init(quilex_map_entry *entry, int32_t key) {
  entry->next = nullptr;
  entry->key = key;
}

int quilex_map_insert(quilex_map *map, quilex_map_entry *new_entry) {
  // Grow first, as if the entry were already in: 4 * (size + 1) > 3 *
  // tablelen, computed without overflow for any size the table can reach.
  if (4 * static_cast<uint64_t>(map->size) + 4 >
      3 * static_cast<uint64_t>(map->tablelen)) {
    int rv = grow(map);
    if (rv != 0) {
      return rv;
    }
  }
  uint32_t h = map_hash(new_entry->key, map->tablelen);
  for (quilex_map_entry *e = map->table[h]; e != nullptr; e = e->next) {
    if (e->key == new_entry->key) {
      return QUILEX_ERR_INVALID_ARGUMENT;
    }
  }
  new_entry->next = map->table[h];
  map->table[h] = new_entry;
  ++map->size;
  return 0;
}

int quilex_map_remove(quilex_map *map, int32_t key) {
  quilex_map_entry **link = &map->table[map_hash(key, map->tablelen)];
  for (; *link != nullptr; link = &(*link)->next) {
    if ((*link)->key == key) {
      *link = (*link)->next;
      --map->size;
      return 0;
    }
  }
  return QUILEX_ERR_INVALID_ARGUMENT;
}

int quilex_map_each(quilex_map *map, quilex_map_visitor func, void *ptr) {
  for (uint32_t i = 0; i < map->tablelen; ++i) {
    for (quilex_map_entry *e = map->table[i]; e != nullptr; e = e->next) {
      int rv = func(e, ptr);
      if (rv != 0) {
        return rv;
      }
    }
  }
  return 0;
}

void quilex_map_each_free(quilex_map *map, quilex_map_visitor func,
                          void *ptr) {
  for (uint32_t i = 0; i < map->tablelen; ++i) {
    quilex_map_entry *e = map->table[i];
    while (e != nullptr) {
      // Read next first: the visitor may release the entry.
      quilex_map_entry *next = e->next;
      func(e, ptr);
      e = next;
    }
    map->table[i] = nullptr;
  }
  // Every chain is gone, so the map holds nothing any more.
  map->size = 0;
}

size_t quilex_map_size(quilex_map *map) { return map->size; }
