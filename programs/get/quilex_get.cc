// SPDX-License-Identifier: MIT
// quilex-get: fetches one or more URLs over a single SPDY connection, all at
// once (up to the server's concurrent-stream limit), over TLS with NPN or
// ALPN, or plain TCP with a fixed protocol.
//
// The program is split by concern, as curl's tool is: the command line
// (get_options), URLs (get_url), the request body (get_body), reaching the
// server (get_connect), the SPDY connection and its session callbacks
// (get_session), the transfer itself (get_operate), the body's coding and
// length (get_decode), where bodies go (get_output), what is shown while it
// runs (get_progress) and the JSON report (get_report).  Exit statuses
// follow curl's (get_options.h has the table).
#include "get_operate.h"
#include "get_options.h"

#include <event2/event.h>

#include <csignal>

int main(int argc, char **argv) {
  get::Options o;
  int rc = get::parse_options(argc, argv, &o);
  if (rc >= 0) return rc;
  signal(SIGPIPE, SIG_IGN);
  rc = get::operate(std::move(o));
  libevent_global_shutdown();
  return rc;
}
