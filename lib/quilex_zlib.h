// SPDX-License-Identifier: MIT
/* quilex_zlib: header-block compression with the SPDY preset dictionaries.
 *
 * SPDY compresses every name/value header block with zlib, primed with a
 * dictionary fixed by the protocol version, and keeps one zlib context per
 * direction for the whole connection: each block ends with a sync flush so it
 * can be decoded on arrival while later blocks still refer back to earlier
 * ones.  A quilex_zlib wraps one such context.  A session embeds two of them,
 * a deflater for the blocks it sends and an inflater for the blocks it
 * receives; these functions never allocate or free the record itself.
 *
 * The deflater must see blocks in exactly the order their frames are sent,
 * and the inflater the compressed bytes in exactly the order they arrive:
 * skipping or reordering a block breaks every later one. */
#ifndef QUILEX_ZLIB_H
#define QUILEX_ZLIB_H

#include <zlib.h>

#include <quilex/quilex.h>

#include "quilex_buffer.h"

typedef struct quilex_zlib {
  /* The zlib stream; zlib's default allocator is used (zalloc, zfree and
   * opaque stay null).  An inflater's is an ordinary zlib stream.  A
   * deflater's is a raw deflate stream: this module writes the 2-byte zlib
   * header and the dictionary identifier itself, so that no Adler-32 is
   * computed over data whose check value a header stream, which never ends,
   * never sends. */
  z_stream zst;
  /* Framing version, 2 or 3: selects the dictionary. */
  uint16_t version;
  /* Deflater: the zlib header and dictionary identifier it writes in front
   * of its first block (headlen bytes, 6).  Whether they went out is read
   * from zst.total_out, so that a copy of zst taken with deflateCopy and put
   * back restores that too. */
  uint8_t head[6];
  uint8_t headlen;
  /* Where the stream stands (QUILEX_ZLIB_STATE_*): either side stops for
   * good after an error that leaves it out of step with the peer. */
  uint8_t state;
} quilex_zlib;

enum {
  QUILEX_ZLIB_STATE_NONE = 0, /* not initialised */
  QUILEX_ZLIB_STATE_RUNNING = 1,
  QUILEX_ZLIB_STATE_FAILED = 2,       /* every call gives QUILEX_ERR_ZLIB */
  QUILEX_ZLIB_STATE_NO_MEMORY = 3     /* every call gives QUILEX_ERR_NO_MEMORY */
};

/* Sets up a header deflater for framing version 2 or 3.  comp non-zero
 * compresses at level 9; zero sends stored (uncompressed) deflate blocks that
 * still carry the zlib framing and the dictionary identifier, so a peer
 * decodes them with the same logic.  Window 2 KiB (11 bits), memory level 1.
 * Returns 0, QUILEX_ERR_UNSUPPORTED_VERSION (no zlib stream was made),
 * QUILEX_ERR_NO_MEMORY (zlib could not allocate its state) or
 * QUILEX_ERR_ZLIB; after a failure nothing is left to free.  On success the
 * stream must be ended with quilex_zlib_deflate_free. */
int quilex_zlib_deflate_hd_init(quilex_zlib *deflater, int comp,
                                uint16_t version);

/* Sets up a header inflater for framing version 2 or 3 with the largest
 * window (32 KiB, whatever window the peer announces, so that the result
 * never depends on how input is split); the dictionary is installed when
 * the peer's stream asks for it.  Returns 0, QUILEX_ERR_UNSUPPORTED_VERSION,
 * QUILEX_ERR_NO_MEMORY or QUILEX_ERR_ZLIB, as for the deflater. */
int quilex_zlib_inflate_hd_init(quilex_zlib *inflater,
                                uint16_t version);

/* End the zlib stream of an initialised deflater / inflater.  The record's
 * own memory is its holder's. */
void quilex_zlib_deflate_free(quilex_zlib *deflater);
void quilex_zlib_inflate_free(quilex_zlib *inflater);

/* Room that quilex_zlib_deflate_hd needs for len input bytes: zlib's
 * worst case for this stream's parameters plus the sync-flush marker, which
 * zlib's own bound does not promise to cover. */
size_t quilex_zlib_deflate_hd_bound(quilex_zlib *deflater,
                                    size_t len);

/* Compresses one header block (in, inlen) into out (outlen bytes of room)
 * with a sync flush, so the produced bytes end with 00 00 FF FF; the first
 * block starts with the zlib header and the dictionary identifier.  Returns
 * the number of bytes written, or QUILEX_ERR_ZLIB when zlib fails or the
 * block did not fit whole (offer quilex_zlib_deflate_hd_bound(inlen)
 * bytes).  The block enters the stream's history either way, so after an
 * error the deflater is out of step with the peer and refuses every later
 * block. */
ssize_t quilex_zlib_deflate_hd(quilex_zlib *deflater,
                               uint8_t *out, size_t outlen,
                               const uint8_t *in, size_t inlen);

/* Decompresses a piece of a compressed header block (in, inlen), appending
 * the output to buf; pieces of one block may come in any split.  Returns the
 * total number of bytes now held in buf, QUILEX_ERR_ZLIB on corrupt input, a
 * dictionary other than this version's, the end of the zlib stream (a header
 * stream never ends), or QUILEX_ERR_NO_MEMORY when buf cannot grow or zlib
 * runs out of memory.  After an error the inflater is out of step with the
 * peer and gives the same error for every later call. */
ssize_t quilex_zlib_inflate_hd(quilex_zlib *inflater,
                               quilex_buffer *buf,
                               const uint8_t *in, size_t inlen);

/* Size of the scratch area that output nobody keeps is inflated into. */
#define QUILEX_ZLIB_DISCARD_CHUNK 4096

/* The one inflate loop behind quilex_zlib_inflate_hd, for callers that bound
 * the work.  Decompresses (in, inlen) as quilex_zlib_inflate_hd does, into
 * buf, or, when buf is NULL, into a scratch area whose bytes are dropped
 * (the stream still advances, so it stays in step with the peer).  Stops
 * early once this call has produced max_output bytes or more (checked after
 * every chunk of output, so up to one chunk more): *consumed tells how much
 * input went in, and the rest, with any output zlib still holds, waits for
 * the next call (which may pass no input at all).  Returns the bytes this
 * call produced, or an error as quilex_zlib_inflate_hd (the same latch). */
ssize_t quilex_zlib_inflate_hd_bounded(quilex_zlib *inflater, quilex_buffer *buf,
                                       const uint8_t *in, size_t inlen,
                                       size_t max_output, size_t *consumed);

/* The preset dictionary of framing version 2 or 3 and its length (stored in
 * *len_ptr when len_ptr is not null); null for any other version. */
const uint8_t *quilex_zlib_dictionary(uint16_t version,
                                      size_t *len_ptr);

#endif /* QUILEX_ZLIB_H */
