/* quilex_outbound_item: see the module comment in the source. */
#ifndef QUILEX_OUTBOUND_ITEM_H
#define QUILEX_OUTBOUND_ITEM_H

#include <quilex/quilex.h>

#endif
