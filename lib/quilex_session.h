/* quilex_session: see the module comment in the source. */
#ifndef QUILEX_SESSION_H
#define QUILEX_SESSION_H

#include <quilex/quilex.h>

#endif
