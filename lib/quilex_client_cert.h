/* quilex_client_cert: see the module comment in the source. */
#ifndef QUILEX_CLIENT_CERT_H
#define QUILEX_CLIENT_CERT_H

#include <quilex/quilex.h>

#endif
