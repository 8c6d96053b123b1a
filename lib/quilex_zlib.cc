// SPDX-License-Identifier: MIT
// quilex_zlib: one zlib stream per direction of a SPDY connection.
//
// SPDY (draft 2 and draft 3, section 2.6.10.1) compresses each name/value
// header block with zlib, primed with the version's dictionary, and never
// resets the stream: every block ends with a sync flush (the empty stored
// block 00 00 FF FF), so that the receiver can decode it at once while the
// history still spans the whole connection.
//
// On the wire this is an ordinary zlib stream (RFC 1950): a 2-byte header,
// the dictionary's Adler-32 identifier, then deflate data.  Its trailer, the
// Adler-32 of everything compressed, would follow the end of the stream,
// which a header stream never reaches, so nobody ever checks it.  Rather than
// let zlib compute that checksum over every header byte sent (most of zlib's
// work for the stored blocks a client sends), the deflater runs a raw
// deflate stream and writes the 6 header bytes itself.  The bytes on the
// wire are exactly those of a zlib-framed stream with the same parameters.
// The inflater keeps zlib's framing (zlib reads the header and checks the
// dictionary identifier) but has zlib skip the checksum.
#include "quilex_zlib.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "quilex_buffer.h"
#include "quilex_helper.h"

namespace {

// Compression parameters every SPDY implementation uses for its deflater: a
// small window and memory level keep the per-connection state small (a few
// KiB instead of 256 KiB) at little cost for header-sized blocks.
constexpr int kWindowBits = 11;
constexpr int kMemLevel = 1;

// RFC 1950 header: CMF holds the method (8, deflate) and the window size
// (CINFO, log2 of the window minus 8); FLG holds the FDICT bit, the level
// class and a check making CMF * 256 + FLG a multiple of 31.
constexpr uint8_t kMethodDeflate = 8;
constexpr uint8_t kFlagDict = 0x20;
constexpr size_t kDictHeader = 6;

// The empty stored block that a sync flush may append after zlib's own bound:
// 3 header bits (padded to a byte) and LEN/NLEN 00 00 FF FF.
constexpr size_t kSyncFlushMarker = 5;

void clear(quilex_zlib *z, uint16_t version) {
  std::memset(z, 0, sizeof(*z));
  z->zst.next_in = Z_NULL;
  z->zst.avail_in = 0;
  z->zst.zalloc = Z_NULL;
  z->zst.zfree = Z_NULL;
  z->zst.opaque = Z_NULL;
  z->version = version;
}

bool supported_version(uint16_t version) { return version == 2 || version == 3; }

// zlib's own allocation failures are reported like the library's: an
// application under memory pressure sees QUILEX_ERR_NO_MEMORY whichever of
// the two ran out.  Every other zlib failure is QUILEX_ERR_ZLIB.
int from_zlib(int rv) { return rv == Z_MEM_ERROR ? QUILEX_ERR_NO_MEMORY : QUILEX_ERR_ZLIB; }

uint32_t dictionary_id(const uint8_t *dict, size_t len) {
  return static_cast<uint32_t>(adler32(adler32(0, Z_NULL, 0), dict, static_cast<uInt>(len)));
}

// The header zlib itself writes for these parameters: window 2^11, the level
// class (0 for level 0, 3 for level 9) and FDICT.
void make_header(uint8_t head[kDictHeader], int level, uint32_t dict_id) {
  const unsigned cmf = ((kWindowBits - 8) << 4) | kMethodDeflate;
  const unsigned level_class = level >= 7 ? 3 : level == 6 ? 2 : level >= 2 ? 1 : 0;
  unsigned flg = (level_class << 6) | kFlagDict;
  flg += 31 - ((cmf << 8) | flg) % 31;
  head[0] = static_cast<uint8_t>(cmf);
  head[1] = static_cast<uint8_t>(flg);
  quilex::internal::put32(head + 2, dict_id);
}

// Stops the stream for good: the caller cannot know how much of its input
// went in, so nothing after this point could be decoded in step.
ssize_t fail(quilex_zlib *z, int error) {
  z->state = error == QUILEX_ERR_NO_MEMORY ? QUILEX_ZLIB_STATE_NO_MEMORY : QUILEX_ZLIB_STATE_FAILED;
  return error;
}

int latched_error(const quilex_zlib *z) {
  return z->state == QUILEX_ZLIB_STATE_NO_MEMORY ? QUILEX_ERR_NO_MEMORY : QUILEX_ERR_ZLIB;
}

bool failed(const quilex_zlib *z) {
  return z->state == QUILEX_ZLIB_STATE_FAILED || z->state == QUILEX_ZLIB_STATE_NO_MEMORY;
}

}  // namespace

int quilex_zlib_deflate_hd_init(quilex_zlib *deflater, int comp, uint16_t version) {
  clear(deflater, version);
  size_t dict_len = 0;
  const uint8_t *dict = quilex_zlib_dictionary(version, &dict_len);
  if (!supported_version(version) || dict == nullptr) {
    return QUILEX_ERR_UNSUPPORTED_VERSION;
  }
  const int level = comp ? 9 : 0;
  int rv = deflateInit2(&deflater->zst, level, Z_DEFLATED, -kWindowBits, kMemLevel,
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
  // Written in front of the first block.
  make_header(deflater->head, level, dictionary_id(dict, dict_len));
  deflater->headlen = kDictHeader;
  deflater->state = QUILEX_ZLIB_STATE_RUNNING;
  return 0;
}

int quilex_zlib_inflate_hd_init(quilex_zlib *inflater, uint16_t version) {
  clear(inflater, version);
  if (!supported_version(version)) {
    return QUILEX_ERR_UNSUPPORTED_VERSION;
  }
  // An ordinary zlib-framed stream: zlib reads the header and asks for the
  // dictionary it names.  The window is the largest deflate allows (32 KiB),
  // whatever window the peer's header announces.  zlib resolves a
  // back-reference from the output of the inflate call in progress as well
  // as from its window, so with a window sized to the peer's announcement
  // (2 KiB for every SPDY compressor) a reference farther back than that
  // would decode or fail depending on how the bytes were split between
  // calls.  With the full window every reference a deflate stream can hold
  // is decoded from the history alone, however the input arrives.  zlib
  // allocates the window with the first header block, not before.
  const int rv = inflateInit2(&inflater->zst, MAX_WBITS);
  if (rv != Z_OK) {
    return from_zlib(rv);
  }
#if ZLIB_VERNUM >= 0x12b0
  // No Adler-32 over the decompressed bytes: its only use is the check at
  // the end of the stream, which a header stream never reaches.  zlib still
  // checks the dictionary identifier.
  inflateValidate(&inflater->zst, 0);
#endif
  inflater->state = QUILEX_ZLIB_STATE_RUNNING;
  return 0;
}

void quilex_zlib_deflate_free(quilex_zlib *deflater) { deflateEnd(&deflater->zst); }

void quilex_zlib_inflate_free(quilex_zlib *inflater) { inflateEnd(&inflater->zst); }

size_t quilex_zlib_deflate_hd_bound(quilex_zlib *deflater, size_t len) {
  // zlib's bound for a raw stream, plus the header written in front of the
  // first block, plus the sync-flush marker: zlib documents its bound for
  // Z_FINISH and Z_NO_FLUSH only.
  const uLong input = len > ULONG_MAX ? ULONG_MAX : static_cast<uLong>(len);
  const uLong bound = deflateBound(&deflater->zst, input);
  constexpr size_t kExtra = kDictHeader + kSyncFlushMarker;
  // Saturate rather than wrap: a caller then fails to reserve the room.
  if (bound < input || bound > SIZE_MAX - kExtra) {
    return SIZE_MAX;
  }
  return static_cast<size_t>(bound) + kExtra;
}

ssize_t quilex_zlib_deflate_hd(quilex_zlib *deflater, uint8_t *out, size_t outlen,
                               const uint8_t *in, size_t inlen) {
  z_stream *zst = &deflater->zst;
  if (failed(deflater)) {
    return latched_error(deflater);
  }
  // One deflate call must take the whole block; zlib counts in uInt.  (Both
  // refusals happen before anything enters the history.)
  if (inlen > UINT_MAX) {
    return QUILEX_ERR_ZLIB;
  }
  // The header goes in front of the stream's first bytes.  Whether they
  // have been written is read from the stream itself (every block adds at
  // least its sync-flush marker to total_out), so that a caller who rolls
  // the zlib stream back to an earlier copy rolls this back too.
  size_t header = 0;
  if (zst->total_out == 0) {
    if (outlen < kDictHeader) {
      return QUILEX_ERR_ZLIB;
    }
    std::memcpy(out, deflater->head, kDictHeader);
    header = kDictHeader;
  }
  const size_t left = outlen - header;
  const size_t room = left > UINT_MAX ? UINT_MAX : left;
  zst->next_in = const_cast<Bytef *>(in);
  zst->avail_in = static_cast<uInt>(inlen);
  zst->next_out = out + header;
  zst->avail_out = static_cast<uInt>(room);
  const int rv = deflate(zst, Z_SYNC_FLUSH);
  const size_t produced = room - zst->avail_out;
  const bool input_left = zst->avail_in != 0;
  zst->next_in = Z_NULL;
  zst->avail_in = 0;
  zst->next_out = Z_NULL;
  zst->avail_out = 0;
  if (rv != Z_OK || input_left) {
    return fail(deflater, QUILEX_ERR_ZLIB);
  }
  if (produced == room) {
    // The output filled up: unless zlib holds nothing back, the block is cut
    // short, and sending it would desynchronise the peer's inflater.
    unsigned pending = 0;
    int bits = 0;
    if (deflatePending(zst, &pending, &bits) != Z_OK || pending != 0 || bits != 0) {
      return fail(deflater, QUILEX_ERR_ZLIB);
    }
  }
  return static_cast<ssize_t>(header + produced);
}

ssize_t quilex_zlib_inflate_hd_bounded(quilex_zlib *inflater, quilex_buffer *buf,
                                       const uint8_t *in, size_t inlen,
                                       size_t max_output, size_t *consumed_ptr) {
  z_stream *zst = &inflater->zst;
  *consumed_ptr = 0;
  if (failed(inflater)) {
    return latched_error(inflater);
  }
  // Output nobody keeps still has to be produced, so that the stream stays
  // in step with the peer's compressor; it lands here and is overwritten.
  uint8_t discard[QUILEX_ZLIB_DISCARD_CHUNK];
  const uint8_t *next = in;
  size_t left = inlen;
  size_t total = 0;
  for (;;) {
    uint8_t *out = discard;
    size_t avail = sizeof(discard);
    if (buf != nullptr) {
      if (quilex_buffer_avail(buf) == 0) {
        const int rv = quilex_buffer_alloc(buf);
        if (rv != 0) {
          return fail(inflater, rv);
        }
      }
      out = quilex_buffer_get(buf);
      avail = quilex_buffer_avail(buf);
    }
    const uInt room = avail > UINT_MAX ? UINT_MAX : static_cast<uInt>(avail);
    const uInt offered = left > UINT_MAX ? UINT_MAX : static_cast<uInt>(left);
    zst->next_in = const_cast<Bytef *>(next);
    zst->avail_in = offered;
    zst->next_out = out;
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
    *consumed_ptr += consumed;
    total += produced;
    if (produced > 0 && buf != nullptr) {
      quilex_buffer_advance(buf, produced);
    }
    switch (rv) {
      case Z_OK:
        break;
      case Z_BUF_ERROR:
        // zlib could make no progress.  With room offered, that means all
        // input is used; anything else would make the loop spin.
        if (left != 0) {
          return fail(inflater, QUILEX_ERR_ZLIB);
        }
        break;
      case Z_NEED_DICT: {
        // The stream header names a dictionary; only this version's is
        // acceptable, and zlib checks its Adler-32 against the header.
        // (zlib allocates its window here, hence the memory case.)
        size_t dict_len = 0;
        const uint8_t *dict = quilex_zlib_dictionary(inflater->version, &dict_len);
        if (dict == nullptr) {
          return fail(inflater, QUILEX_ERR_ZLIB);
        }
        const int set = inflateSetDictionary(zst, dict, static_cast<uInt>(dict_len));
        if (set != Z_OK) {
          return fail(inflater, from_zlib(set));
        }
        continue;
      }
      case Z_MEM_ERROR:
        // zlib could not allocate its window.
        return fail(inflater, from_zlib(rv));
      case Z_STREAM_END:
        // A header stream lives as long as the connection: an end is corrupt.
      case Z_DATA_ERROR:
      case Z_STREAM_ERROR:
      default:
        return fail(inflater, QUILEX_ERR_ZLIB);
    }
    // Done when all input is in and the chunk still had room: zlib stops only
    // when it runs out of one or the other, so with room left it holds no
    // further output.  A chunk filled to its end takes one more round.
    if (left == 0 && produced < room) {
      return static_cast<ssize_t>(total);
    }
    if (total >= max_output) {
      // The caller's bound: the rest of the input (and any output zlib
      // still holds) waits for the next call.
      return static_cast<ssize_t>(total);
    }
    if (consumed == 0 && produced == 0) {
      // No progress although input and room were offered.
      return fail(inflater, QUILEX_ERR_ZLIB);
    }
  }
}

ssize_t quilex_zlib_inflate_hd(quilex_zlib *inflater, quilex_buffer *buf,
                               const uint8_t *in, size_t inlen) {
  if (failed(inflater)) {
    return latched_error(inflater);
  }
  // Every earlier call ended with input consumed and room left in its last
  // chunk, so zlib holds no output back: no input means nothing new.
  if (inlen == 0) {
    return static_cast<ssize_t>(quilex_buffer_length(buf));
  }
  size_t consumed = 0;
  const ssize_t rv =
      quilex_zlib_inflate_hd_bounded(inflater, buf, in, inlen, SIZE_MAX, &consumed);
  if (rv < 0) {
    return rv;
  }
  return static_cast<ssize_t>(quilex_buffer_length(buf));
}
