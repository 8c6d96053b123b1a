// SPDX-License-Identifier: MIT
// What the end of a quilex-get request means: another try (--retry, a
// refusal, a GOAWAY that turned it away), a redirect to follow (-L, with
// its rules for the method and the credentials), or the exit status and
// message it finishes with.  Pure decisions over the request; the
// transfer carries them out.
#ifndef QUILEX_GET_RETRY_H
#define QUILEX_GET_RETRY_H

#include "get_options.h"
#include "get_request.h"
#include "get_url.h"

#include <cstdint>
#include <string>

namespace get {

// The statuses -L follows (given a location).
bool is_redirect_status(int status);

// curl's transient statuses, tried again with --retry, -f or not.
bool is_transient_status(int status);

// After 301, 302 and 303 a POST becomes a GET without a body, and after 303
// anything but HEAD does, as curl does.
bool redirect_makes_get(int status, const std::string &method);

// -u's credentials go only to the URL's own origin.
inline bool credentials_go_to(const Url &next, const Url &original) {
  return same_origin(next, original);
}

// The wait before --retry's next try (the tries used so far counted in
// retries): --retry-delay, else doubling from 1 s up to 600 s.
double retry_delay(const Options &o, int retries);

// Who reset a stream that closed with status, and why, in one phrase.
std::string reset_reason(const Request &r, uint32_t status);

// What to do once a request's answer has ended (its stream closed with
// status, or the HTTP/1.1 message complete).
struct EndDecision {
  enum Next {
    kFollow,         // follow r.redirect_to
    kRetry,          // --retry after a delay, saying error
    kFinish,         // finish with code and error (empty: success)
    kNewConnection,  // turned away by the server's GOAWAY: once more, on a new connection
    kAskAgain,       // refused before any processing: again, first in line
    kCheckBody,      // the stream ended well: the decoder's end, then body_verdict()
  };
  Next next;
  int code = 0;
  std::string error;
};
EndDecision end_decision(const Request &r, uint32_t status, bool goaway_received,
                         const Options &o);

// How a request whose body came in whole (and decoded) finishes: a failure
// noted while it came (r.late_code), --fail-with-body's HTTP error, or
// success.
EndDecision body_verdict(const Request &r, const Options &o);

}  // namespace get

#endif  // QUILEX_GET_RETRY_H
