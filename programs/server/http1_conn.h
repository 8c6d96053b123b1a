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

#include <event2/buffer.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <string_view>

namespace qserver {

class Http1Conn final : public FrontEnd,
                        public progs::Http1Handler,
                        public Responder,
                        public progs::Stream::Owner {
 public:
  static constexpr size_t kOutputHigh = 256 * 1024;
  static constexpr size_t kMaxUnconsumed = 1024 * 1024;
  static constexpr size_t kChunk = 64 * 1024;
  // Input read and not yet parsed, at most (more waits in the kernel).
  static constexpr size_t kMaxInput = 256 * 1024;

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
  uint64_t body_bytes_sent() const override { return sent_; }

 private:
  // progs::Stream::Owner
  void on_readable() override;
  void on_drained() override;

  static void kick_cb(evutil_socket_t, short, void *arg);
  static void deadline_cb(evutil_socket_t, short, void *arg);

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
  void on_end_of_input();
  void begin_linger();
  // Sends what the output holds (one write); closes on a write error.
  void flush_output();

  Worker *worker_;
  std::unique_ptr<progs::Stream> stream_;
  evbuffer *in_ = nullptr;
  SSL *ssl_;  // the stream's, for the request's scheme
  std::string peer_;
  progs::Http1Parser parser_;
  event *kick_ = nullptr;
  event *deadline_ = nullptr;

  // The exchange in progress.
  Request req_;
  std::unique_ptr<Exchange> ex_;
  int status_ = 0;
  bool head_request_ = false;
  bool request_done_ = false;
  bool responded_ = false;
  bool response_done_ = false;
  bool chunked_out_ = false;
  bool trailers_ = false;
  bool waiting_ = false;
  bool expect_continue_ = false;
  uint64_t sent_ = 0;
  uint64_t unconsumed_ = 0;
  double start_ = 0;

  bool keep_alive_ = true;
  bool peer_eof_ = false;
  bool reading_paused_ = false;
  bool flushing_ = false;
  bool lingering_ = false;
  bool closed_ = false;
  std::string close_reason_;
  struct FileInOutput;
  FileInOutput *file_out_ = nullptr;
};

}  // namespace qserver

#endif  // QUILEX_SERVER_HTTP1_CONN_H
