/* quilex_frame: see the module comment in the source. */
#ifndef QUILEX_FRAME_H
#define QUILEX_FRAME_H

#include <quilex/quilex.h>

#endif
