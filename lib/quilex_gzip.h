// SPDX-License-Identifier: MIT
/*
 * quilex_gzip: a streaming decoder for gzip- or deflate-coded bodies.  The
 * functions are public and declared in quilex.h; this header gives the
 * record's layout to the library and its tests.
 */
#ifndef QUILEX_GZIP_H
#define QUILEX_GZIP_H

#include <stdint.h>

#include <zlib.h>

#include <quilex/quilex.h>

struct quilex_gzip {
  /* Inflate state set up for automatic gzip-or-zlib header detection. */
  z_stream zstream;
  /* 1 once the compressed stream has ended; every later call fails. */
  uint8_t finished;
};

#endif /* QUILEX_GZIP_H */
