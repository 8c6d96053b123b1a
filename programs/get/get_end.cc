// SPDX-License-Identifier: MIT
#include "get_end.h"

#include "get_options.h"
#include "progs_util.h"

namespace get {

// Collects what went wrong in a session and turns it into the message and exit status for requests
// that a closing connection takes down. Refused frames and parse errors leave a note in
// peer_fault_, which ended later builds into error_. closed_verdict then combines that error with
// the close cause. The note has to be recorded before ended runs, or only a general reason is
// given.
std::string SessionEnd::on_refused_frame(int type, const quilex_frame &f, uint32_t status,
                                         int32_t *stream_id) {
  const quilex_frame *frame = &f;
  // Two refusals take the whole session down: a WINDOW_UPDATE that
  // overflows the connection window, and a SYN_STREAM whose ID is not a
  // server's or not above the last one.
  if (type == QUILEX_WINDOW_UPDATE && frame->window_update.stream_id == 0) {
    peer_fault_ = "the server's WINDOW_UPDATE took the connection window past 2^31-1";
  } else if (type == QUILEX_SYN_STREAM) {
    int32_t sid = frame->syn_stream.stream_id;
    // Streams the server opens have even, rising IDs: 0 and 3 are faults, and so is 2 once 4 has
    // been pushed.
    if (sid == 0 || sid % 2 == 1 || sid < last_push_id_) {
      peer_fault_ = "the server opened stream " + std::to_string(sid) +
                    ", not a new even stream ID";
    }
  }
  // Stays 0 for other frame types, telling the caller that no stream is named.
  int32_t id = 0;
  if (type == QUILEX_SYN_REPLY) id = frame->syn_reply.stream_id;
  if (type == QUILEX_HEADERS) id = frame->headers.stream_id;
  if (type == QUILEX_SYN_STREAM) id = frame->syn_stream.stream_id;
  *stream_id = id;
  return std::string("the server's ") + progs::frame_type_name(type) + " was refused (" +
         progs::rst_status_name(status) + ")";
}

// Only records the fault; error() does not show it until ended is called.
void SessionEnd::on_parse_error(int type, int error) {
  peer_fault_ = std::string("a ") + progs::frame_type_name(type) +
                " from the server could not be parsed (" + quilex_strerror(error) + ")";
}

// The most specific reason wins: a recorded fault, then the window overrun, then the general text.
const std::string &SessionEnd::ended(uint32_t status, bool past_window) {
  std::string why = peer_fault_;
  if (why.empty() && past_window) why = "the server sent past the connection window";
  if (why.empty()) why = "the server broke the protocol";
  error_ = std::string("quilex-get ended the session (") + progs::goaway_status_name(status) +
           "): " + why;
  return error_;
}

std::pair<int, std::string> closed_verdict(progs::CloseCause cause, const std::string &why,
                                           const SessionEnd &end, bool interrupted) {
  // Stands for the causes below that set no code of their own, such as a close by the server.
  int code = kExitRecv;
  std::string text;
  switch (cause) {
    case progs::CloseCause::kTimeout: code = kExitTimeout; text = why; break;
    case progs::CloseCause::kTlsHandshake: code = kExitTls; text = why; break;
    case progs::CloseCause::kTlsCertificate:
      code = kExitCertificate;
      text = why + " (use --cacert FILE to trust its issuer, or -k/--insecure to skip the check)";
      break;
    case progs::CloseCause::kPeerClosed:
      text = end.goaway_received() && end.goaway_status() != QUILEX_GOAWAY_OK
                 ? std::string("the server ended the session (") +
                       progs::goaway_status_name(end.goaway_status()) +
                       ") and closed the connection"
                 : std::string("the server closed the connection");
      break;
    case progs::CloseCause::kDone:
      text = why.empty() ? "quilex-get closed the connection" : why;
      // An interrupt changes the exit status only for this cause.
      if (interrupted) code = kExitInterrupted;
      break;
    case progs::CloseCause::kSession:
      text = "quilex-get ended the session: " + (why.empty() ? std::string("session error") : why);
      break;
    default: text = why.empty() ? "connection failed" : why; break;
  }
  // The session's own error explains more than the close reason, so it replaces the text but
  // leaves the exit status chosen above. An interrupted run keeps its own text.
  if (!end.error().empty() && !interrupted) text = end.error();
  return {code, text};
}

}  // namespace get
