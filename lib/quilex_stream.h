/* quilex_stream: see the module comment in the source. */
#ifndef QUILEX_STREAM_H
#define QUILEX_STREAM_H

#include <quilex/quilex.h>

#endif
