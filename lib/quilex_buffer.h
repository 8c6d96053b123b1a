/* quilex_buffer: see the module comment in the source. */
#ifndef QUILEX_BUFFER_H
#define QUILEX_BUFFER_H

#include <quilex/quilex.h>

#endif
