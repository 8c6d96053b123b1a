/* quilex_npn: see the module comment in the source. */
#ifndef QUILEX_NPN_H
#define QUILEX_NPN_H

#include <quilex/quilex.h>

#endif
