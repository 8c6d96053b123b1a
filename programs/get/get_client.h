// SPDX-License-Identifier: MIT
// The transfer of a quilex-get run (curl's "operate"): the requests, the
// connection that carries them and its lifecycle (connect, submit as many
// at once as the server allows, close, reconnect, retry, redirect,
// interrupt, time out).  The answers go to Replies (get_reply.cc), and on
// HTTP/1.1 through Http1Responses (get_http1.cc); what an end means is
// decided in get_retry.cc and get_end.cc; the SPDY session's streams are
// SpdyStreams' (get_streams.cc).  get_operate.cc holds the lifecycle.
#ifndef QUILEX_GET_CLIENT_H
#define QUILEX_GET_CLIENT_H

#include "get_body.h"
#include "get_cookies.h"
#include "get_end.h"
#include "get_http1.h"
#include "get_options.h"
#include "get_progress.h"
#include "get_reply.h"
#include "get_request.h"
#include "get_session.h"
#include "get_streams.h"
#include "get_url.h"
#include "progs_connect.h"
#include "progs_trace.h"
#include "progs_util.h"
#include "progs_window.h"

#include <quilex/quilex.hpp>

#include <event2/event.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace get {

class Client final : public ConnectionEvents,
                     private progs::Connect::Owner,
                     private ReplyLink,
                     private Http1Responses::Owner,
                     private SpdyStreams::Owner {
 public:
  explicit Client(Options o)
      : opts_(std::move(o)),
        tracer_(stderr),
        progress_(reqs_),
        replies_(opts_, reqs_, progress_, this),
        h1_(replies_, this),
        spdy_(opts_, tracer_, replies_, body_, this) {}
  ~Client() override;
  int run();

  // ConnectionEvents.
  void transport_ready() override;
  void connection_closed() override;
  void heard_from_peer() override {
    if (peer_heard_) return;
    peer_heard_ = true;
    submit_more();
  }
  size_t on_http1_input(std::span<const uint8_t> data) override;

 private:
  // Resolves the host and starts connecting to its addresses in turn.
  bool connect();
  // progs::Connect::Owner: the rest of connect(), from the event loop.
  void on_connected(evutil_socket_t fd) override;
  void on_connect_failed(bool timed_out, const std::string &error) override;
  // Every request waiting for this connection fails with code (a timeout
  // may be retried).
  void connect_failed(int code, const std::string &error);
  static void reconnect_cb(evutil_socket_t, short, void *arg);
  static void signal_cb(evutil_socket_t, short, void *arg);
  void interrupted();
  static void max_time_cb(evutil_socket_t, short, void *arg);
  static void connect_timeout_cb(evutil_socket_t, short, void *arg);
  static void retry_cb(evutil_socket_t, short, void *arg);
  void schedule_retry(Request &r, const std::string &why);
  void requeue(Request *r);
  // The end of a request's answer, whatever the protocol.
  void on_end(Request &r, uint32_t status) override;
  // The request's headers, with the cookies that go to its URL.
  progs::HeaderList request_headers(const Request &r) override;
  // HTTP/1.1: one request at a time on the connection, kept alive.
  void http1_send(Request &r);
  // Http1Responses::Owner.
  void close_broken(const std::string &why) override {
    if (conn_ != nullptr && !conn_->closed()) conn_->close_now(why, progs::CloseCause::kSession);
  }
  void close_after_answer() override {
    if (conn_ != nullptr && !conn_->closed()) {
      conn_->close_after_flush("", progs::CloseCause::kDone);
    }
  }
  // -L: the request goes again to where the redirect points.
  void follow_redirect(Request &r);
  // ReplyLink.
  progs::ReceiveWindows *windows() override {
    return conn_ != nullptr ? &conn_->windows() : nullptr;
  }
  void fail(Request &r, int code, const std::string &error, uint32_t rst_status) override {
    spdy_.fail(r, code, error, rst_status);
  }
  void acknowledge(Request &r, size_t n) override { spdy_.acknowledge(r, n); }
  void body_arrived() override { progress_.draw(false, finished_); }
  void stdout_moved() override { submit_more(); }
  // SpdyStreams::Owner.
  ClientConn *conn() override { return conn_; }
  void not_sent(Request &r, int error) override;
  bool first_goaway() override {
    if (goaway_sent_) return false;
    goaway_sent_ = true;
    return true;
  }
  // Sends what the connection can take of the requests pending.
  void submit_more();
  // Ends the connection when it has nothing more to carry.
  void maybe_close();
  // r goes out (again) on this connection.
  void begin_attempt(Request &r) override;
  void fail(Request &r, int code, const std::string &error) override {
    fail(r, code, error, QUILEX_CANCEL);
  }
  // r is done: with code and error, or (error empty) a success.
  void finish(Request &r, int code, const std::string &error) override;
  bool all_done() const { return finished_ == reqs_.size(); }

  Options opts_;
  progs::Tracer tracer_;
  Requests reqs_;
  Progress progress_;
  Replies replies_;
  event_base *base_ = nullptr;
  SSL_CTX *ctx_ = nullptr;
  ClientConn *conn_ = nullptr;
  ClientConn *old_conn_ = nullptr;  // closed, deleted from the loop
  std::unique_ptr<progs::Connect> dial_;  // the connection being made
  double dial_began_ = 0;
  event *sigint_ = nullptr;
  event *sigterm_ = nullptr;
  Body body_;
  FILE *report_ = nullptr;
  FILE *dump_ = nullptr;  // -D
  std::deque<Request *> pending_;   // to submit, in order
  size_t active_ = 0;               // submitted, not finished
  size_t finished_ = 0;
  bool goaway_sent_ = false;
  bool peer_heard_ = false;
  bool interrupted_ = false;
  int connections_ = 0;
  double conn_t_connect_ = 0;     // when the current connection was connected
  double conn_t_appconnect_ = 0;  // ... and its TLS handshake done
  event *max_timer_ = nullptr;      // -m
  event *connect_timer_ = nullptr;  // --connect-timeout, during the TLS handshake
  int retries_waiting_ = 0;         // --retry timers not fired yet
  bool timed_out_ = false;          // -m ran out
  Url origin_;                      // of the connection (the first URL's, then where -L leads)
  bool tls_ = true;                 // the connection's origin is https (and --no-tls not given)
  std::vector<Request *> elsewhere_;  // redirected to another origin, for a later connection
  CookieJar jar_;               // -b FILE, -c, and what responses set
  std::string cookie_literal_;  // -b "name=value; ..."
  bool cookies_on_ = false;
  bool http1_ = false;          // the connection speaks HTTP/1.1
  Http1Responses h1_;           // when it does
  SpdyStreams spdy_;            // else the session's streams
  const char *negotiated_via_ = "plain TCP";
  std::string tls_version_;
};

}  // namespace get

#endif  // QUILEX_GET_CLIENT_H
