// SPDX-License-Identifier: MIT
// Chunked byte buffer for inflated header blocks, and its reader.
//
// The chain starts at an embedded sentinel chunk (root) with no data, so
// "no chunk in use yet" and "after a reset" are the same state: current is
// root and last_offset equals capacity, which makes the first write or
// inflate step ask for a chunk.  Chunks past current are the ones kept from
// before a reset; alloc walks them before it allocates.
#include "quilex_buffer.h"

#include <stdlib.h>
#include <string.h>

#include "quilex_helper.h"

void quilex_buffer_init(quilex_buffer *buffer, size_t chunk_capacity) {
  QUILEX_ASSERT(chunk_capacity > 0);
  buffer->capacity = chunk_capacity;
  buffer->root.data = nullptr;
  buffer->root.next = nullptr;
  buffer->current = &buffer->root;
  buffer->len = 0;
  buffer->last_offset = chunk_capacity;
}

void quilex_buffer_free(quilex_buffer *buffer) {
  quilex_buffer_chunk *chunk = buffer->root.next;
  while (chunk != nullptr) {
    quilex_buffer_chunk *next = chunk->next;
    free(chunk->data);
    free(chunk);
    chunk = next;
  }
  buffer->root.next = nullptr;
  buffer->current = &buffer->root;
  buffer->len = 0;
  buffer->last_offset = buffer->capacity;
}

int quilex_buffer_alloc(quilex_buffer *buffer) {
  quilex_buffer_chunk *next = buffer->current->next;
  if (next == nullptr) {
    next = static_cast<quilex_buffer_chunk *>(
        malloc(sizeof(quilex_buffer_chunk)));
    if (next == nullptr) {
      return QUILEX_ERR_NO_MEMORY;
    }
    next->data = static_cast<uint8_t *>(malloc(buffer->capacity));
    if (next->data == nullptr) {
      free(next);
      return QUILEX_ERR_NO_MEMORY;
    }
    next->next = nullptr;
    buffer->current->next = next;
  }
  // An unused tail of the chunk being left counts as written, so that len
  // stays "capacity per earlier chunk plus the offset in the current one".
  buffer->len += buffer->capacity - buffer->last_offset;
  buffer->current = next;
  buffer->last_offset = 0;
  return 0;
}

uint8_t *quilex_buffer_get(quilex_buffer *buffer) {
  if (buffer->current == &buffer->root) {
    return nullptr;
  }
  return buffer->current->data + buffer->last_offset;
}

size_t quilex_buffer_avail(quilex_buffer *buffer) {
  return buffer->capacity - buffer->last_offset;
}

void quilex_buffer_advance(quilex_buffer *buffer, size_t amount) {
  buffer->len += amount;
  buffer->last_offset += amount;
  QUILEX_ASSERT(buffer->last_offset <= buffer->capacity);
}

int quilex_buffer_write(quilex_buffer *buffer, const uint8_t *data,
                        size_t len) {
  while (len > 0) {
    if (buffer->last_offset == buffer->capacity) {
      int rv = quilex_buffer_alloc(buffer);
      if (rv != 0) {
        return rv;
      }
    }
    size_t n = buffer->capacity - buffer->last_offset;
    if (n > len) {
      n = len;
    }
    memcpy(buffer->current->data + buffer->last_offset, data, n);
    quilex_buffer_advance(buffer, n);
    data += n;
    len -= n;
  }
  return 0;
}

size_t quilex_buffer_length(quilex_buffer *buffer) { return buffer->len; }

size_t quilex_buffer_capacity(quilex_buffer *buffer) {
  return buffer->capacity;
}

void quilex_buffer_serialize(quilex_buffer *buffer, uint8_t *buf) {
  if (buffer->current == &buffer->root) {
    return;
  }
  for (quilex_buffer_chunk *chunk = buffer->root.next;; chunk = chunk->next) {
    if (chunk == buffer->current) {
      memcpy(buf, chunk->data, buffer->last_offset);
      return;
    }
    memcpy(buf, chunk->data, buffer->capacity);
    buf += buffer->capacity;
  }
}

void quilex_buffer_reset(quilex_buffer *buffer) {
  buffer->len = 0;
  buffer->current = &buffer->root;
  buffer->last_offset = buffer->capacity;
}

void quilex_buffer_trim(quilex_buffer *buffer, size_t keep_chunks) {
  QUILEX_ASSERT(buffer->len == 0 && buffer->current == &buffer->root);
  quilex_buffer_chunk *last = &buffer->root;
  for (size_t i = 0; i < keep_chunks && last->next != nullptr; ++i) {
    last = last->next;
  }
  quilex_buffer_chunk *chunk = last->next;
  last->next = nullptr;
  while (chunk != nullptr) {
    quilex_buffer_chunk *next = chunk->next;
    free(chunk->data);
    free(chunk);
    chunk = next;
  }
}

void quilex_buffer_reader_init(quilex_buffer_reader *reader,
                               quilex_buffer *buffer) {
  reader->buffer = buffer;
  reader->current = buffer->root.next;
  reader->offset = 0;
}

namespace {

// The one movement of the reader: take what the current chunk has, step to
// the next chunk when this one is used up (also when the request ends
// exactly at its end).  out may be null to skip bytes.
void reader_move(quilex_buffer_reader *reader, uint8_t *out, size_t len) {
  size_t capacity = reader->buffer->capacity;
  while (len > 0) {
    // Running out of chunks means a caller read past the written data, which
    // its length checks must prevent.
    QUILEX_ASSERT(reader->current != NULL);
    size_t n = capacity - reader->offset;
    if (n > len) {
      n = len;
    }
    if (out != nullptr) {
      memcpy(out, reader->current->data + reader->offset, n);
      out += n;
    }
    reader->offset += n;
    len -= n;
    if (reader->offset == capacity) {
      reader->current = reader->current->next;
      reader->offset = 0;
    }
  }
}

}  // namespace

void quilex_buffer_reader_data(quilex_buffer_reader *reader, uint8_t *out,
                               size_t len) {
  reader_move(reader, out, len);
}

uint8_t quilex_buffer_reader_uint8(quilex_buffer_reader *reader) {
  uint8_t b;
  reader_move(reader, &b, 1);
  return b;
}

uint16_t quilex_buffer_reader_uint16(quilex_buffer_reader *reader) {
  uint8_t b[2];
  reader_move(reader, b, sizeof(b));
  return quilex_get_uint16(b);
}

uint32_t quilex_buffer_reader_uint32(quilex_buffer_reader *reader) {
  uint8_t b[4];
  reader_move(reader, b, sizeof(b));
  return quilex_get_uint32(b);
}

size_t quilex_buffer_reader_count(quilex_buffer_reader *reader, size_t len,
                                  uint8_t c) {
  size_t capacity = reader->buffer->capacity;
  size_t count = 0;
  while (len > 0) {
    QUILEX_ASSERT(reader->current != NULL);
    size_t n = capacity - reader->offset;
    if (n > len) {
      n = len;
    }
    const uint8_t *p = reader->current->data + reader->offset;
    for (size_t i = 0; i < n; ++i) {
      count += p[i] == c;
    }
    reader->offset += n;
    len -= n;
    if (reader->offset == capacity) {
      reader->current = reader->current->next;
      reader->offset = 0;
    }
  }
  return count;
}

void quilex_buffer_reader_advance(quilex_buffer_reader *reader,
                                  size_t amount) {
  reader_move(reader, nullptr, amount);
}
