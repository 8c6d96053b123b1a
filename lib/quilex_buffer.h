// SPDX-License-Identifier: MIT
/*
 * quilex_buffer: a growable byte buffer made of a chain of fixed-size
 * chunks, and quilex_buffer_reader, a sequential reader over it.
 *
 * The header inflater writes zlib output straight into the free space of
 * the current chunk (quilex_buffer_get / _avail / _advance, and _alloc when
 * the chunk is full), so a header block of any size is collected without
 * moving a byte already written.  Chunks survive quilex_buffer_reset() and
 * are reused, so a steady stream of frames allocates nothing.
 */
#ifndef QUILEX_BUFFER_H
#define QUILEX_BUFFER_H

#include <stddef.h>
#include <stdint.h>

#include <quilex/quilex.h>

typedef struct quilex_buffer_chunk {
  uint8_t *data; /* owned, capacity bytes; NULL in the root sentinel */
  struct quilex_buffer_chunk *next;
} quilex_buffer_chunk;

typedef struct quilex_buffer {
  size_t capacity;          /* size of every chunk, fixed at init */
  quilex_buffer_chunk root; /* sentinel: root.next is the first real chunk */
  quilex_buffer_chunk *current; /* chunk being written; &root when none */
  size_t len;                   /* bytes counted as written */
  size_t last_offset; /* write position in current; capacity when full/root */
} quilex_buffer;

/* Reads the chunks in order.  Owns nothing; valid until the buffer is
 * written, reset or released. */
typedef struct quilex_buffer_reader {
  quilex_buffer *buffer;
  quilex_buffer_chunk *current;
  size_t offset;
} quilex_buffer_reader;

/* chunk_capacity must be greater than 0.  Allocates nothing. */
void quilex_buffer_init(quilex_buffer *buffer,
                        size_t chunk_capacity);
/* Releases every chunk, in use or kept for reuse. */
void quilex_buffer_free(quilex_buffer *buffer);
/* Makes the next chunk current (a kept one, else a new one).  Any unused
 * tail of the chunk being left counts as written.  0 or
 * QUILEX_ERR_NO_MEMORY with the buffer unchanged. */
int quilex_buffer_alloc(quilex_buffer *buffer);
/* The write position, or NULL while no chunk is in use. */
uint8_t *quilex_buffer_get(quilex_buffer *buffer);
/* Bytes that may be written at the write position. */
size_t quilex_buffer_avail(quilex_buffer *buffer);
/* Records that amount bytes were written at the write position; amount must
 * not exceed quilex_buffer_avail(). */
void quilex_buffer_advance(quilex_buffer *buffer, size_t amount);
/* Appends len bytes.  0, or QUILEX_ERR_NO_MEMORY (bytes copied before the
 * failure stay written). */
int quilex_buffer_write(quilex_buffer *buffer,
                        const uint8_t *data, size_t len);
size_t quilex_buffer_length(quilex_buffer *buffer);
size_t quilex_buffer_capacity(quilex_buffer *buffer);
/* Copies the quilex_buffer_length() bytes of contents to buf. */
void quilex_buffer_serialize(quilex_buffer *buffer,
                             uint8_t *buf);
/* Empties the buffer, keeping every chunk for reuse. */
void quilex_buffer_reset(quilex_buffer *buffer);
/* Releases the chunks kept for reuse beyond the first keep_chunks, so that
 * one unusually large content does not stay allocated.  The buffer must be
 * empty (just reset). */
void quilex_buffer_trim(quilex_buffer *buffer, size_t keep_chunks);

/* Positions the reader at the first byte.  The reader does not know where
 * the written data ends: callers check lengths against
 * quilex_buffer_length() before reading. */
void quilex_buffer_reader_init(quilex_buffer_reader *reader,
                               quilex_buffer *buffer);
void quilex_buffer_reader_data(quilex_buffer_reader *reader,
                               uint8_t *out, size_t len);
/* Big-endian reads; an integer may straddle two chunks. */
uint8_t quilex_buffer_reader_uint8(quilex_buffer_reader *reader);
uint16_t quilex_buffer_reader_uint16(
    quilex_buffer_reader *reader);
uint32_t quilex_buffer_reader_uint32(
    quilex_buffer_reader *reader);
/* How many of the next len bytes equal c; moves past the len bytes. */
size_t quilex_buffer_reader_count(quilex_buffer_reader *reader,
                                  size_t len, uint8_t c);
void quilex_buffer_reader_advance(quilex_buffer_reader *reader,
                                  size_t amount);

#endif /* QUILEX_BUFFER_H */
