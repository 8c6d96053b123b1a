// SPDX-License-Identifier: MIT
#include "get_retry.h"

#include "progs_util.h"

#include <quilex/quilex.h>

#include <algorithm>
#include <iterator>

namespace get {

bool is_redirect_status(int status) {
  static constexpr int kRedirects[] = {301, 302, 303, 307, 308};
  return std::find(std::begin(kRedirects), std::end(kRedirects), status) != std::end(kRedirects);
}

bool is_transient_status(int status) {
  static constexpr int kTransient[] = {408, 429, 500, 502, 503, 504};
  return std::find(std::begin(kTransient), std::end(kTransient), status) != std::end(kTransient);
}

bool redirect_makes_get(int status, const std::string &method) {
  return ((status == 301 || status == 302 || status == 303) && method == "POST") ||
         (status == 303 && method != "HEAD" && method != "GET");
}

double retry_delay(const Options &o, int retries) {
  return o.retry_delay > 0 ? o.retry_delay
                           : std::min(600.0, static_cast<double>(1 << std::min(retries - 1, 10)));
}

std::string reset_reason(const Request &r, uint32_t status) {
  const char *name = progs::rst_status_name(status);
  if (r.rst_received != 0 && r.rst_sent == 0) {
    return std::string("the server reset the stream (") + name + ")";
  }
  if (r.rst_sent != 0) {
    std::string why;
    switch (r.rst_sent) {
      case QUILEX_PROTOCOL_ERROR: why = "the server broke the protocol on it"; break;
      case QUILEX_FRAME_TOO_LARGE: why = "a header block from the server was too large"; break;
      case QUILEX_STREAM_IN_USE: why = "the server answered it twice"; break;
      case QUILEX_FLOW_CONTROL_ERROR:
        // Some peers keep no windows at all (the Go spdystream library never
        // sends WINDOW_UPDATE and ignores ours): a window as large as the
        // body lets them through.
        why = "the server sent past its receive window (a server without flow control "
              "needs a window as large as the body: --window)";
        break;
      case QUILEX_INVALID_STREAM: why = "the server sent on a stream it may not use"; break;
      default: break;
    }
    if (!r.rst_why.empty()) why = r.rst_why;
    return std::string("quilex-get reset the stream (") + name + ")" +
           (why.empty() ? "" : ": " + why);
  }
  return std::string("the stream was closed (") + name + ")";
}

EndDecision end_decision(const Request &r, uint32_t status, bool goaway_received,
                         const Options &o) {
  using D = EndDecision;
  if (!r.error.empty() && !r.redirect_to.empty()) return {D::kFollow, 0, ""};
  if (!r.error.empty() && r.retry_wanted) return {D::kRetry, 0, r.error};
  if (!r.error.empty()) return {D::kFinish, r.error_code, r.error};
  bool refused = status == QUILEX_REFUSED_STREAM && !r.reply;
  bool by_goaway = refused && r.rst_received == 0 && r.rst_sent == 0 && goaway_received;
  // Closed by the server's GOAWAY before it processed the request: it is
  // safe to ask again, once, on a new connection.
  if (by_goaway && !r.goaway_retried) return {D::kNewConnection, 0, ""};
  // Refused before any processing (the server was at its stream limit, or
  // saw the request before our SETTINGS exchange settled): ask again.
  if (refused && r.rst_received != 0 && r.attempts <= o.retries) return {D::kAskAgain, 0, ""};
  // Refused again: a transient failure for --retry, as curl counts one.
  if (by_goaway && r.retries < o.retry) {
    return {D::kRetry, 0, "refused by the server's GOAWAY again"};
  }
  if (by_goaway) return {D::kFinish, kExitRecv, "refused by the server's GOAWAY again"};
  if (status != QUILEX_OK) return {D::kFinish, kExitRecv, reset_reason(r, status)};
  if (!r.reply) return {D::kFinish, kExitRecv, "the stream ended without a reply"};
  if (r.method != "HEAD" && r.content_length >= 0 &&
      static_cast<uint64_t>(r.content_length) != r.raw_bytes) {
    bool short_body = r.raw_bytes < static_cast<uint64_t>(r.content_length);
    return {D::kFinish, short_body ? kExitPartial : kExitRecv,
            (short_body ? "incomplete body: " : "body longer than announced: ") +
                std::to_string(r.raw_bytes) + " bytes, content-length " +
                std::to_string(r.content_length)};
  }
  return {D::kCheckBody, 0, ""};
}

EndDecision body_verdict(const Request &r, const Options &o) {
  using D = EndDecision;
  if (r.late_code != 0) return {D::kFinish, r.late_code, r.late_error};
  // --fail-with-body: the body is written, the status fails (in curl's
  // words for it).
  if (r.status >= 400 && o.fail != Options::kNoFail) {
    return {D::kFinish, kExitHttpError, "HTTP response code said error"};
  }
  return {D::kFinish, kExitOk, ""};
}

}  // namespace get
