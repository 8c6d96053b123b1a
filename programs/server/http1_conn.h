// SPDX-License-Identifier: MIT
// The HTTP/1.1 front end: requests of one connection are parsed with
// progs::Http1Parser and answered one at a time, in order (pipelined
// requests wait in the input until the one before is answered); the
// connection stays open between requests unless either side says close.
//
// Bounds: a request head must arrive whole within --timeout of the
// connection becoming idle (bytes that only extend a head do not count
// as progress); request body bytes the exchange has not consumed stop the
// reading at kMaxUnconsumed; the output holds at most kOutputHigh.
#ifndef QUILEX_SERVER_HTTP1_CONN_H
#define QUILEX_SERVER_HTTP1_CONN_H

#include "handler.h"
#include "progs_http1.h"
#include "worker.h"

#include "progs_io.h"
#include "progs_timers.h"

#include <event2/buffer.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <string_view>

namespace qserver {

// An idle connection (between requests) holds only what it needs to wait
// for the next one: its socket's read event, the connection's own fields
// and its places in the worker's deadline and run lists.  The input and
// output buffers (TLS's too), the parser and the request are made when a
// request begins and given back when it is answered; a connection that
// has carried more than one request keeps them until it has been idle for
// kIdleReleaseMs, so that one under load does not make them again for
// every request.
class Http1Conn final : public FrontEnd,
                        public progs::Http1Handler,
                        public Responder,
                        public progs::Stream::Owner,
                        public progs::Timed,
                        public progs::Deferred {
 public:
  static constexpr size_t kOutputHigh = 256 * 1024;
  static constexpr size_t kMaxUnconsumed = 1024 * 1024;
  static constexpr size_t kChunk = 64 * 1024;
  // Input read and not yet parsed, at most (more waits in the kernel).
  static constexpr size_t kMaxInput = 256 * 1024;
  static constexpr int64_t kIdleReleaseMs = 100;

  // Takes the socket and its TLS (handshake complete), or nullptr; early:
  // bytes already read, the start of the first request.
  Http1Conn(Worker *worker, evutil_socket_t fd, SSL *ssl, std::string peer,
            std::string_view early);
  ~Http1Conn() override;
  void begin();

  void shut_down() override;
  void close_now(const std::string &reason) override;

  // progs::Http1Handler
  int on_head(progs::Http1Message &m) override;
  int on_body(std::span<const uint8_t> data) override;
  int on_message_complete(progs::Http1Message &m) override;

  // Responder
  void respond(int status, progs::HeaderList &headers, bool with_body,
               bool with_trailers) override;
  void resume() override;
  void consume(size_t n) override;
  void abort(Abort why) override;
  uint64_t body_bytes_sent() const override;

 private:
  // What a request in progress needs: made with its first byte, given back
  // when the connection is idle.
  struct InRequest;
  // The connection's second deadline: giving its buffers back.
  class IdleRelease final : public progs::Timed {
   public:
    explicit IdleRelease(Http1Conn *c) : c_(c) {}
    void on_deadline() override { c_->release_when_idle(); }

   private:
    Http1Conn *c_;
  };

  // progs::Stream::Owner
  void on_readable() override;
  void on_drained() override;
  // progs::Timed: the head, progress, linger or drain deadline.
  void on_deadline() override;
  // progs::Deferred: the run asked for by kick().
  void on_deferred() override;

  void kick();
  // step() until the output waits for the socket or nothing is left to do.
  void run();
  void step();
  bool feed_input();
  bool pump_body();
  bool send_file_body();
  void finish_exchange(CloseReason reason);
  // Ends the exchange in progress without a response or an access-log line
  // (the caller answers for the connection).
  void drop_exchange();
  // "100 Continue", once, when the client asked for it and still waits.
  void send_continue();
  void refuse(int status, const std::string &why);
  void close_after_flush(const std::string &reason);
  void finish();
  void arm_deadline();
  void set_deadline(int64_t ms);
  void on_end_of_input();
  void begin_linger();
  // Sends what the output holds (one write); closes on a write error.
  void flush_output();
  // The stream's output; nullptr (and the connection closed) when it
  // cannot be made.
  evbuffer *output();
  size_t input_length() const { return in_ != nullptr ? evbuffer_get_length(in_) : 0; }
  // No request in progress or begun, nothing read: gives back the buffers
  // and the request state.
  void release_when_idle();
  // The connection is idle for now: it gives its buffers back, at once or
  // (after more than one request) unless a request comes within
  // kIdleReleaseMs.
  void idle_for_now();

  Worker *worker_;
  std::unique_ptr<progs::Stream> stream_;
  evbuffer *in_ = nullptr;  // made when input arrives
  SSL *ssl_;  // the stream's, for the request's scheme
  std::string peer_;
  std::unique_ptr<InRequest> rq_;
  IdleRelease idle_release_{this};
  std::string close_reason_;
  struct FileInOutput;
  FileInOutput *file_out_ = nullptr;

  bool keep_alive_ = true;
  bool had_request_ = false;
  bool reused_ = false;  // a second request came
  bool peer_eof_ = false;
  bool reading_paused_ = false;
  bool flushing_ = false;
  bool lingering_ = false;
  bool closed_ = false;
};

}  // namespace qserver

#endif  // QUILEX_SERVER_HTTP1_CONN_H
