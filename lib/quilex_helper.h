/* quilex_helper: see the module comment in the source. */
#ifndef QUILEX_HELPER_H
#define QUILEX_HELPER_H

#include <quilex/quilex.h>

#endif
