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

#include <event2/bufferevent.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>

namespace qserver {

class Http1Conn final : public FrontEnd, public progs::Http1Handler, public Responder {
 public:
  static constexpr size_t kOutputHigh = 256 * 1024;
  static constexpr size_t kMaxUnconsumed = 1024 * 1024;
  static constexpr size_t kChunk = 64 * 1024;

  // Takes bev (and its ssl, or nullptr); input already buffered is the
  // start of the first request.
  Http1Conn(Worker *worker, bufferevent *bev, SSL *ssl, std::string peer);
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
  static void read_cb(bufferevent *, void *arg);
  static void write_cb(bufferevent *, void *arg);
  static void event_cb(bufferevent *, short what, void *arg);
  static void kick_cb(evutil_socket_t, short, void *arg);
  static void deadline_cb(evutil_socket_t, short, void *arg);

  void kick();
  void run();
  bool feed_input();
  bool pump_body();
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
  void update_reading();

  Worker *worker_;
  bufferevent *bev_;
  SSL *ssl_;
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
};

}  // namespace qserver

#endif  // QUILEX_SERVER_HTTP1_CONN_H
