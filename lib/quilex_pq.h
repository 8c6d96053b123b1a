/* quilex_pq: see the module comment in the source. */
#ifndef QUILEX_PQ_H
#define QUILEX_PQ_H

#include <quilex/quilex.h>

#endif
