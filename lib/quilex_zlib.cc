// quilex_zlib: one zlib stream per direction of a SPDY connection.
//
// SPDY (draft 2 and draft 3, section 2.6.10.1) compresses each name/value
// header block with zlib, primed with the version's dictionary, and never
// resets the stream: every block ends with a sync flush (the empty stored
// block 00 00 FF FF), so that the receiver can decode it at once while the
// history still spans the whole connection.
#include "quilex_zlib.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "quilex_buffer.h"

namespace {

// Compression parameters every SPDY implementation uses for its deflater: a
// small window and memory level keep the per-connection state small (a few
// KiB instead of 256 KiB) at little cost for header-sized blocks.
constexpr int kWindowBits = 11;
constexpr int kMemLevel = 1;

// The empty stored block that a sync flush may append after zlib's own bound:
// 3 header bits (padded to a byte) and LEN/NLEN 00 00 FF FF.
constexpr size_t kSyncFlushMarker = 5;

void clear_stream(z_stream *zst) {
  std::memset(zst, 0, sizeof(*zst));
  zst->next_in = Z_NULL;
  zst->zalloc = Z_NULL;
  zst->zfree = Z_NULL;
  zst->opaque = Z_NULL;
}

bool supported_version(uint16_t version) { return version == 2 || version == 3; }

// zlib's own allocation failures are reported like the library's: an
// application under memory pressure sees QUILEX_ERR_NO_MEMORY whichever of
// the two ran out.  Every other zlib failure is QUILEX_ERR_ZLIB.
int from_zlib(int rv) { return rv == Z_MEM_ERROR ? QUILEX_ERR_NO_MEMORY : QUILEX_ERR_ZLIB; }

}  // namespace

int quilex_zlib_deflate_hd_init(quilex_zlib *deflater, int comp, uint16_t version) {
  clear_stream(&deflater->zst);
  deflater->version = version;
  size_t dict_len = 0;
  const uint8_t *dict = quilex_zlib_dictionary(version, &dict_len);
  if (!supported_version(version) || dict == nullptr) {
    return QUILEX_ERR_UNSUPPORTED_VERSION;
  }
  const int level = comp ? 9 : 0;
  int rv = deflateInit2(&deflater->zst, level, Z_DEFLATED, kWindowBits, kMemLevel,
                        Z_DEFAULT_STRATEGY);
  if (rv != Z_OK) {
    // deflateInit2 releases what it allocated when it fails.
    return from_zlib(rv);
  }
  rv = deflateSetDictionary(&deflater->zst, dict, static_cast<uInt>(dict_len));
  if (rv != Z_OK) {
    deflateEnd(&deflater->zst);
    return from_zlib(rv);
  }
  return 0;
}

int quilex_zlib_inflate_hd_init(quilex_zlib *inflater, uint16_t version) {
  clear_stream(&inflater->zst);
  inflater->zst.avail_in = 0;
  inflater->version = version;
  if (!supported_version(version)) {
    return QUILEX_ERR_UNSUPPORTED_VERSION;
  }
  const int rv = inflateInit(&inflater->zst);
  if (rv != Z_OK) {
    return from_zlib(rv);
  }
  return 0;
}

void quilex_zlib_deflate_free(quilex_zlib *deflater) { deflateEnd(&deflater->zst); }

void quilex_zlib_inflate_free(quilex_zlib *inflater) { inflateEnd(&inflater->zst); }

size_t quilex_zlib_deflate_hd_bound(quilex_zlib *deflater, size_t len) {
  // zlib documents its bound for Z_FINISH and Z_NO_FLUSH only; a sync flush
  // can add the empty stored block on top of it.
  const uLong input = len > ULONG_MAX ? ULONG_MAX : static_cast<uLong>(len);
  const uLong bound = deflateBound(&deflater->zst, input);
  // Saturate rather than wrap: a caller then fails to reserve the room.
  if (bound < input || bound > SIZE_MAX - kSyncFlushMarker) {
    return SIZE_MAX;
  }
  return static_cast<size_t>(bound) + kSyncFlushMarker;
}

ssize_t quilex_zlib_deflate_hd(quilex_zlib *deflater, uint8_t *out, size_t outlen,
                               const uint8_t *in, size_t inlen) {
  z_stream *zst = &deflater->zst;
  // One deflate call must take the whole block; zlib counts in uInt.
  if (inlen > UINT_MAX) {
    return QUILEX_ERR_ZLIB;
  }
  const size_t room = outlen > UINT_MAX ? UINT_MAX : outlen;
  zst->next_in = const_cast<Bytef *>(in);
  zst->avail_in = static_cast<uInt>(inlen);
  zst->next_out = out;
  zst->avail_out = static_cast<uInt>(room);
  const int rv = deflate(zst, Z_SYNC_FLUSH);
  const size_t produced = room - zst->avail_out;
  const bool input_left = zst->avail_in != 0;
  zst->next_in = Z_NULL;
  zst->avail_in = 0;
  zst->next_out = Z_NULL;
  zst->avail_out = 0;
  if (rv != Z_OK || input_left) {
    return QUILEX_ERR_ZLIB;
  }
  if (produced == room) {
    // The output filled up: unless zlib holds nothing back, the block is cut
    // short, and sending it would desynchronise the peer's inflater.
    unsigned pending = 0;
    int bits = 0;
    if (deflatePending(zst, &pending, &bits) != Z_OK || pending != 0 || bits != 0) {
      return QUILEX_ERR_ZLIB;
    }
  }
  return static_cast<ssize_t>(produced);
}

ssize_t quilex_zlib_inflate_hd(quilex_zlib *inflater, quilex_buffer *buf,
                               const uint8_t *in, size_t inlen) {
  z_stream *zst = &inflater->zst;
  // Every earlier call ended with input consumed and room left in its last
  // chunk, so zlib holds no output back: no input means nothing new.
  if (inlen == 0) {
    return static_cast<ssize_t>(quilex_buffer_length(buf));
  }
  const uint8_t *next = in;
  size_t left = inlen;
  for (;;) {
    if (quilex_buffer_avail(buf) == 0) {
      const int rv = quilex_buffer_alloc(buf);
      if (rv != 0) {
        return rv;
      }
    }
    const size_t avail = quilex_buffer_avail(buf);
    const uInt room = avail > UINT_MAX ? UINT_MAX : static_cast<uInt>(avail);
    const uInt offered = left > UINT_MAX ? UINT_MAX : static_cast<uInt>(left);
    zst->next_in = const_cast<Bytef *>(next);
    zst->avail_in = offered;
    zst->next_out = quilex_buffer_get(buf);
    zst->avail_out = room;
    const int rv = inflate(zst, Z_NO_FLUSH);
    const uInt consumed = offered - zst->avail_in;
    const uInt produced = room - zst->avail_out;
    zst->next_in = Z_NULL;
    zst->avail_in = 0;
    zst->next_out = Z_NULL;
    zst->avail_out = 0;
    next += consumed;
    left -= consumed;
    if (produced > 0) {
      quilex_buffer_advance(buf, produced);
    }
    switch (rv) {
      case Z_OK:
        break;
      case Z_BUF_ERROR:
        // zlib could make no progress.  With room offered, that means all
        // input is used; anything else would make the loop spin.
        if (left != 0) {
          return QUILEX_ERR_ZLIB;
        }
        break;
      case Z_NEED_DICT: {
        // The stream header names a dictionary; only this version's is
        // acceptable, and zlib checks its Adler-32 against the header.
        // (zlib allocates its window here, hence the memory case.)
        size_t dict_len = 0;
        const uint8_t *dict = quilex_zlib_dictionary(inflater->version, &dict_len);
        if (dict == nullptr) {
          return QUILEX_ERR_ZLIB;
        }
        const int set = inflateSetDictionary(zst, dict, static_cast<uInt>(dict_len));
        if (set != Z_OK) {
          return from_zlib(set);
        }
        continue;
      }
      case Z_MEM_ERROR:
        // zlib could not allocate its window; its stream is now unusable, and
        // calling it again would fail the same way.
        return from_zlib(rv);
      case Z_STREAM_END:
        // A header stream lives as long as the connection: an end is corrupt.
      case Z_DATA_ERROR:
      case Z_STREAM_ERROR:
      default:
        return QUILEX_ERR_ZLIB;
    }
    // Done when all input is in and the chunk still had room: zlib stops only
    // when it runs out of one or the other, so with room left it holds no
    // further output.  A chunk filled to its end takes one more round.
    if (left == 0 && produced < room) {
      return static_cast<ssize_t>(quilex_buffer_length(buf));
    }
    if (consumed == 0 && produced == 0) {
      // No progress although input and room were offered.
      return QUILEX_ERR_ZLIB;
    }
  }
}
