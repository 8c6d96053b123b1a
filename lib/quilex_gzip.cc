// SPDX-License-Identifier: MIT
// Streaming gzip / deflate body decoder over zlib's inflate.
//
// HTTP's "gzip" content coding is a gzip member and "deflate" is, in
// practice, a zlib-wrapped stream; window bits 15 + 32 let inflate detect
// which from the first bytes.  Each call runs inflate once with whatever
// input and output room the caller offers, so the application can decode a
// body DATA chunk by DATA chunk without holding it whole.
#include "quilex_gzip.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "quilex_helper.h"

namespace {

// 15: a 32 KiB window, the largest deflate uses.  +32: accept a gzip or a
// zlib header.
constexpr int kWindowBits = 15 + 32;

// zlib counts in uInt.  A larger length is offered in part; the caller sees
// the true consumed and produced counts and offers the rest again.
uInt clamp_to_uint(size_t n) {
  return n > UINT_MAX ? static_cast<uInt>(UINT_MAX) : static_cast<uInt>(n);
}

}  // namespace

int quilex_gzip_inflate_new(quilex_gzip **inflater_ptr) {
  *inflater_ptr = nullptr;
  quilex::internal::FreeOnExit<quilex_gzip> inflater(
      static_cast<quilex_gzip *>(malloc(sizeof(quilex_gzip))));
  if (!inflater) {
    return QUILEX_ERR_NO_MEMORY;
  }
  memset(inflater.get(), 0, sizeof(quilex_gzip));
  inflater->finished = 0;
  inflater->zstream.next_in = Z_NULL;
  inflater->zstream.avail_in = 0;
  inflater->zstream.zalloc = Z_NULL;
  inflater->zstream.zfree = Z_NULL;
  inflater->zstream.opaque = Z_NULL;
  if (inflateInit2(&inflater->zstream, kWindowBits) != Z_OK) {
    return QUILEX_ERR_GZIP;
  }
  *inflater_ptr = inflater.release();
  return 0;
}

void quilex_gzip_inflate_del(quilex_gzip *inflater) {
  if (inflater == nullptr) {
    return;
  }
  inflateEnd(&inflater->zstream);
  free(inflater);
}

int quilex_gzip_inflate_finished(const quilex_gzip *inflater) {
  return inflater->finished;
}

int quilex_gzip_inflate(quilex_gzip *inflater, uint8_t *out,
                        size_t *outlen_ptr, const uint8_t *in,
                        size_t *inlen_ptr) {
  // A stream that has ended takes no more input: bytes after the end are
  // not part of the body.  The lengths say so too: nothing consumed, nothing
  // written, so a caller that reads them after the error is not misled.
  if (inflater->finished) {
    *outlen_ptr = 0;
    *inlen_ptr = 0;
    return QUILEX_ERR_GZIP;
  }
  z_stream *zs = &inflater->zstream;
  uInt avail_in = clamp_to_uint(*inlen_ptr);
  uInt avail_out = clamp_to_uint(*outlen_ptr);
  // zlib never writes through next_in; older zlib headers lack the const.
  zs->next_in = const_cast<Bytef *>(in);
  zs->avail_in = avail_in;
  zs->next_out = out;
  zs->avail_out = avail_out;

  int rv = inflate(zs, Z_NO_FLUSH);

  *inlen_ptr = avail_in - zs->avail_in;
  *outlen_ptr = avail_out - zs->avail_out;
  // Do not keep pointers into the caller's buffers past the call.
  zs->next_in = Z_NULL;
  zs->avail_in = 0;
  zs->next_out = Z_NULL;
  zs->avail_out = 0;

  // inflate returns nothing else; anything else is a broken zlib.
  QUILEX_ASSERT(rv == Z_OK || rv == Z_BUF_ERROR || rv == Z_STREAM_END ||
                rv == Z_NEED_DICT || rv == Z_STREAM_ERROR ||
                rv == Z_DATA_ERROR || rv == Z_MEM_ERROR);
  switch (rv) {
    case Z_OK:
    case Z_BUF_ERROR:  // no progress possible now: no input or no room
      return 0;
    case Z_STREAM_END:
      inflater->finished = 1;
      return 0;
    case Z_NEED_DICT:  // a preset dictionary is not part of HTTP codings
    case Z_STREAM_ERROR:
    case Z_DATA_ERROR:
    case Z_MEM_ERROR:
    default:
      return QUILEX_ERR_GZIP;
  }
}
