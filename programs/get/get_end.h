// SPDX-License-Identifier: MIT
// How a quilex-get connection's session ends, in words: the server's
// GOAWAY, the fault of the server's that made the session end itself, and
// the exit status and message of the requests a closed connection takes
// down with it.
#ifndef QUILEX_GET_END_H
#define QUILEX_GET_END_H

#include "progs_conn.h"

#include <quilex/quilex.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

namespace get {

class SessionEnd {
 public:
  // A new connection: nothing is known of its session yet.
  void reset() { *this = SessionEnd(); }
  void on_goaway(const quilex_goaway &g) {
    goaway_received_ = true;
    goaway_status_ = g.status_code;
  }
  bool goaway_received() const { return goaway_received_; }
  uint32_t goaway_status() const { return goaway_status_; }
  // The server opened stream_id (a push).
  void on_pushed(int32_t stream_id) { last_push_id_ = std::max(last_push_id_, stream_id); }
  // The library answered a frame of the server's (type) with RST_STREAM
  // status: notes a refusal that takes the whole session down, and returns
  // what to say when the refused stream closes (*stream_id: its ID, 0 for
  // none).
  std::string on_refused_frame(int type, const quilex_frame &frame, uint32_t status,
                               int32_t *stream_id);
  // A frame of the server's (type) could not be parsed.
  void on_parse_error(int type, int error);
  // The session sent a GOAWAY of its own (status) on a protocol error of
  // the server's.  past_window: the server sent past the SPDY/3.1
  // connection window.  Returns what ended the session, which error() says
  // from now on.
  const std::string &ended(uint32_t status, bool past_window);
  // What ended the session (empty: nothing the session saw).
  const std::string &error() const { return error_; }

 private:
  bool goaway_received_ = false;
  uint32_t goaway_status_ = QUILEX_GOAWAY_OK;  // of the server's GOAWAY
  std::string error_;
  std::string peer_fault_;    // a frame of the server's that fails the session
  int32_t last_push_id_ = 0;  // highest stream ID the server opened
};

// The exit status and message of the requests a connection takes down
// when it closes for cause (its close_reason() why).
std::pair<int, std::string> closed_verdict(progs::CloseCause cause, const std::string &why,
                                           const SessionEnd &end, bool interrupted);

}  // namespace get

#endif  // QUILEX_GET_END_H
