/* Receive side of the session engine: the inbound state machine, frame
 * handlers and receive flow control. */
#ifndef QUILEX_SESSION_RECV_H
#define QUILEX_SESSION_RECV_H

#include "quilex_session.h"

#endif
