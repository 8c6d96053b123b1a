// SPDX-License-Identifier: MIT
// The streams of a quilex-get connection's SPDY session: each request
// submitted as a stream, its stream ID learnt, its body read for upload,
// its reply, headers and DATA handed to Replies, its resets and refusals
// remembered for the words it ends with, its close taken as the end of its
// answer, and the GOAWAYs either side sends (SessionEnd).  The transfer
// owns the requests and the connection; it is told through Owner.
#ifndef QUILEX_GET_STREAMS_H
#define QUILEX_GET_STREAMS_H

#include "get_end.h"
#include "get_options.h"
#include "get_reply.h"
#include "get_request.h"
#include "get_session.h"
#include "progs_trace.h"
#include "progs_util.h"
#include "progs_window.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace get {

class SpdyStreams final : public StreamEvents {
 public:
  // The transfer, as the streams need it.
  class Owner {
   public:
    virtual ~Owner() = default;
    // The connection (null while there is none).
    virtual ClientConn *conn() = 0;
    // The request's headers.
    virtual progs::HeaderList request_headers(const Request &r) = 0;
    // r goes out (again) on this connection.
    virtual void begin_attempt(Request &r) = 0;
    // r is done: with code and error, or (error empty) a success.
    virtual void finish(Request &r, int code, const std::string &error) = 0;
    // r's stream has closed with status: the end of its answer.
    virtual void on_end(Request &r, uint32_t status) = 0;
    // r's SYN_STREAM could not be sent (error).
    virtual void not_sent(Request &r, int error) = 0;
    // The session is sending a GOAWAY: true the first time one goes on this
    // connection (quilex-get's own included).
    virtual bool first_goaway() = 0;
  };

  SpdyStreams(const Options &o, progs::Tracer &tracer, Replies &replies, const Body &body,
              Owner *owner)
      : opts_(o), tracer_(tracer), replies_(replies), body_(body), owner_(owner) {}
  // A new connection: no stream waits for its ID, nothing is known of the
  // session's end.
  void reset() {
    waiting_.clear();
    end_.reset();
  }
  const SessionEnd &end() const { return end_; }
  // Queues r's SYN_STREAM; false after finishing r.
  bool submit(Request &r);
  // Marks a running request as failed and resets its stream with
  // rst_status; it finishes when the stream closes.
  void fail(Request &r, int code, const std::string &error, uint32_t rst_status);
  // Tells the stream's receive window that n bytes are used, so the server
  // may send more.
  void acknowledge(Request &r, size_t n);

  // StreamEvents.
  void on_syn_reply(int32_t stream_id, char **nv) override;
  void on_headers(int32_t stream_id, char **nv) override;
  void on_data(int32_t stream_id, uint8_t flags, std::span<const uint8_t> data) override;
  void on_close(int32_t stream_id, uint32_t status) override;
  void on_rst(int32_t stream_id, uint32_t status, bool sent) override;
  void on_goaway(const quilex_goaway &g) override;
  void on_goaway_sent(const quilex_goaway &g) override;
  void on_pushed(int32_t stream_id) override { end_.on_pushed(stream_id); }
  void on_refused_frame(int type, const quilex_frame &frame, uint32_t status) override;
  void on_parse_error(int type, int error) override { end_.on_parse_error(type, error); }
  void on_stream_assigned(int32_t stream_id) override;
  void on_not_sent(int type, int error) override;
  ssize_t read_upload(int32_t stream_id, std::span<uint8_t> buf, bool &eof) override;

 private:
  // The request of a stream: the stream's user data, set at submission.
  Request *by_stream(int32_t stream_id);
  progs::ReceiveWindows *windows();

  const Options &opts_;
  progs::Tracer &tracer_;
  Replies &replies_;
  const Body &body_;
  Owner *owner_;
  std::vector<Request *> waiting_;  // SYN_STREAMs queued, stream ID not known yet
  SessionEnd end_;                  // the server's GOAWAY, what ended the session
};

}  // namespace get

#endif  // QUILEX_GET_STREAMS_H
