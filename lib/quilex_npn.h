// SPDX-License-Identifier: MIT
/*
 * quilex_npn: helpers for the TLS Next Protocol Negotiation extension.  The
 * functions (quilex_npn_get_proto_list, quilex_select_next_protocol,
 * quilex_npn_get_version) are public and declared in quilex.h.
 */
#ifndef QUILEX_NPN_H
#define QUILEX_NPN_H

#include <quilex/quilex.h>

#endif /* QUILEX_NPN_H */
