/* quilex_submit: see the module comment in the source. */
#ifndef QUILEX_SUBMIT_H
#define QUILEX_SUBMIT_H

#include <quilex/quilex.h>

#endif
