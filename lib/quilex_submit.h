// SPDX-License-Identifier: MIT
/*
 * quilex_submit: the submission API.
 *
 * The quilex_submit_* functions (declared in quilex.h) are how an
 * application asks a session to send something.  Each one only validates its
 * arguments, builds a frame record with private copies of everything it was
 * given, and queues it as an outbound item; nothing is written before
 * quilex_session_send(), and stream existence and state are checked only
 * then.  A result of 0 means "queued", not "sent".  The two session
 * operations that serve GOAWAY and SETTINGS submission,
 * quilex_session_fail_session() and quilex_session_update_local_settings(),
 * are declared in quilex.h and quilex_session.h.
 */
#ifndef QUILEX_SUBMIT_H
#define QUILEX_SUBMIT_H

#include <quilex/quilex.h>

#include "quilex_session.h"

#endif /* QUILEX_SUBMIT_H */
