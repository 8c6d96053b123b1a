/* quilex_queue: see the module comment in the source. */
#ifndef QUILEX_QUEUE_H
#define QUILEX_QUEUE_H

#include <quilex/quilex.h>

#endif
