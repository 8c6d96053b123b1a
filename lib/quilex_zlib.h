/* quilex_zlib: see the module comment in the source. */
#ifndef QUILEX_ZLIB_H
#define QUILEX_ZLIB_H

#include <quilex/quilex.h>

#endif
