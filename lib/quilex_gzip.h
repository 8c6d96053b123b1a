/* quilex_gzip: see the module comment in the source. */
#ifndef QUILEX_GZIP_H
#define QUILEX_GZIP_H

#include <quilex/quilex.h>

#endif
