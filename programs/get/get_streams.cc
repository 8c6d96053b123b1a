// SPDX-License-Identifier: MIT
#include "get_streams.h"

#include "get_body.h"
#include "get_options.h"
#include "progs_util.h"

#include <quilex/quilex.hpp>

#include <algorithm>
#include <cstdint>
#include <string>

namespace get {

Request *SpdyStreams::by_stream(int32_t stream_id) {
  ClientConn *conn = owner_->conn();
  if (conn == nullptr || conn->session() == nullptr) return nullptr;
  auto *r = static_cast<Request *>(conn->session_ref().stream_user_data(stream_id));
  return r != nullptr && r->started && !r->done ? r : nullptr;
}

progs::ReceiveWindows *SpdyStreams::windows() {
  ClientConn *conn = owner_->conn();
  return conn != nullptr ? &conn->windows() : nullptr;
}

bool SpdyStreams::submit(Request &r) {
  ClientConn *conn = owner_->conn();
  quilex::SessionRef s = conn->session_ref();
  progs::HeaderList h = owner_->request_headers(r);
  bool with_body = r.send_body && body_.size > 0;
  owner_->begin_attempt(r);
  r.rst_sent = r.rst_received = 0;
  r.rst_why.clear();
  uint8_t pri = static_cast<uint8_t>(s.pri_lowest() / 2);
  int rv = s.submit_request(pri, h.nv(), with_body ? &conn->uploads() : nullptr, &r);
  if (rv != 0) {
    r.started = false;
    owner_->finish(r, kExitFailed,
                   std::string("cannot submit the request: ") + quilex_strerror(rv));
    return false;
  }
  waiting_.push_back(&r);
  return true;
}

void SpdyStreams::on_stream_assigned(int32_t stream_id) {
  // The stream exists (with our request as its user data) from the moment
  // its SYN_STREAM is packed; only now is its ID known.
  auto *r = static_cast<Request *>(owner_->conn()->session_ref().stream_user_data(stream_id));
  if (r == nullptr) return;
  r->stream_id = stream_id;
  auto it = std::find(waiting_.begin(), waiting_.end(), r);
  if (it != waiting_.end()) waiting_.erase(it);
}

ssize_t SpdyStreams::read_upload(int32_t stream_id, std::span<uint8_t> buf, bool &eof) {
  Request *r = by_stream(stream_id);
  if (r == nullptr || !r->send_body) return QUILEX_ERR_TEMPORAL_CALLBACK_FAILURE;
  ssize_t n = read_body(body_, r->body_offset, buf.data(), buf.size());
  if (n < 0) return QUILEX_ERR_TEMPORAL_CALLBACK_FAILURE;
  r->body_offset += n;
  if (n == 0 || r->body_offset >= body_.size) eof = true;
  return n;
}

void SpdyStreams::on_syn_reply(int32_t stream_id, char **nv) {
  Request *r = by_stream(stream_id);
  if (r != nullptr) replies_.on_reply(*r, nv);
}

void SpdyStreams::on_headers(int32_t stream_id, char **nv) {
  Request *r = by_stream(stream_id);
  if (r == nullptr) return;
  replies_.on_headers(*r, nv);
}

// Marks a running request as failed and cancels its stream; it finishes
// when the stream closes.
void SpdyStreams::fail(Request &r, int code, const std::string &error, uint32_t rst_status) {
  if (!r.error.empty()) return;
  r.error = error;
  r.error_code = code;
  ClientConn *conn = owner_->conn();
  if (r.stream_id != 0 && conn != nullptr && conn->session() != nullptr) {
    r.rst_why = error;
    conn->session_ref().submit_rst_stream(r.stream_id, rst_status);
  }
}

// Tells the stream's receive window that n bytes are used, so the server
// may send more.
void SpdyStreams::acknowledge(Request &r, size_t n) {
  if (r.closed || n == 0 || r.stream_id == 0 || windows() == nullptr) return;
  int rv = windows()->consumed(r.stream_id, n, progs::now_seconds());
  if (rv < QUILEX_ERR_FATAL) {
    owner_->conn()->close_now(std::string("session error: ") + quilex_strerror(rv),
                              progs::CloseCause::kSession);
  }
}

void SpdyStreams::on_data(int32_t stream_id, uint8_t flags, std::span<const uint8_t> data) {
  // Every byte counts against the connection window, whatever its stream.
  if (windows() != nullptr) {
    int rv = windows()->received(progs::now_seconds());
    if (rv < QUILEX_ERR_FATAL) {
      owner_->conn()->close_now(std::string("session error: ") + quilex_strerror(rv),
                                progs::CloseCause::kSession);
      return;
    }
  }
  Request *r = by_stream(stream_id);
  if (r != nullptr) replies_.on_body(*r, flags, data);
}

void SpdyStreams::on_rst(int32_t stream_id, uint32_t status, bool sent) {
  Request *r = by_stream(stream_id);
  if (r == nullptr) return;
  (sent ? r->rst_sent : r->rst_received) = status;
}

// The library answered a frame of the server's with RST_STREAM: remember
// why, to say so when the stream closes.
void SpdyStreams::on_refused_frame(int type, const quilex_frame &f, uint32_t status) {
  int32_t id = 0;
  std::string why = end_.on_refused_frame(type, f, status, &id);
  Request *r = id != 0 ? by_stream(id) : nullptr;
  if (r != nullptr) r->rst_why = why;
}

void SpdyStreams::on_close(int32_t stream_id, uint32_t status) {
  Request *r = by_stream(stream_id);
  if (r == nullptr) return;
  r->closed = true;
  if (windows() != nullptr) windows()->stream_closed(stream_id);
  owner_->on_end(*r, status);
}

void SpdyStreams::on_goaway(const quilex_goaway &g) {
  end_.on_goaway(g);
  if (opts_.verbose) {
    tracer_.note("the server is going away; streams above %d will not be processed",
                 g.last_good_stream_id);
  }
}

// A GOAWAY quilex-get did not submit itself is the session failing on a
// protocol error of the server's: say which, for every request it ends.
void SpdyStreams::on_goaway_sent(const quilex_goaway &g) {
  if (!owner_->first_goaway()) return;
  ClientConn *conn = owner_->conn();
  bool past_window =
      conn != nullptr && conn->session() != nullptr &&
      conn->version() == QUILEX_PROTO_SPDY3_1 &&
      static_cast<uint64_t>(std::max(0, conn->session_ref().recv_data_length())) >=
          conn->windows().connection_window();
  uint32_t status = conn != nullptr && conn->version() == QUILEX_PROTO_SPDY2
                        ? uint32_t{QUILEX_GOAWAY_PROTOCOL_ERROR}
                        : g.status_code;
  const std::string &why = end_.ended(status, past_window);
  if (opts_.verbose) tracer_.note("%s", why.c_str());
}

void SpdyStreams::on_not_sent(int type, int error) {
  if (type != QUILEX_SYN_STREAM || waiting_.empty()) return;
  // A request that could not be sent (e.g. the server said GOAWAY first)
  // never got a stream, hence no user data.  Requests share one priority, so
  // their SYN_STREAMs are taken in submission order: the oldest waiting one
  // is this one.
  Request *r = waiting_.front();
  waiting_.erase(waiting_.begin());
  owner_->not_sent(*r, error);
}

}  // namespace get
