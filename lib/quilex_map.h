/* quilex_map: see the module comment in the source. */
#ifndef QUILEX_MAP_H
#define QUILEX_MAP_H

#include <quilex/quilex.h>

#endif
