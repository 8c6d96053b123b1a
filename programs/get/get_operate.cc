// SPDX-License-Identifier: MIT
// The transfer's lifecycle (curl's "operate"): every request of the run
// submitted over one connection, as many at once as the server allows,
// each request ended with the status and message that say who ended it and
// why, requests a GOAWAY turned away or a retry or redirect sent again
// (on a new connection when this one cannot take them), and the run's
// files and summary.
#include "get_operate.h"

#include "get_client.h"
#include "get_connect.h"
#include "get_headers.h"
#include "get_output.h"
#include "get_report.h"
#include "get_retry.h"
#include "progs_conn.h"
#include "progs_tls.h"
#include "progs_util.h"

#include <quilex/quilex.hpp>

#include <event2/event.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace get {

Client::~Client() {
  reqs_.clear();
  dial_.reset();
  delete conn_;
  delete old_conn_;
  if (report_ != nullptr) fclose(report_);
  if (dump_ != nullptr && dump_ != stdout) fclose(dump_);
  if (sigint_ != nullptr) event_free(sigint_);
  if (sigterm_ != nullptr) event_free(sigterm_);
  if (max_timer_ != nullptr) event_free(max_timer_);
  if (connect_timer_ != nullptr) event_free(connect_timer_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  if (base_ != nullptr) event_base_free(base_);
}

// false when the run cannot go on; a connection that fails is reported
// per request.
bool Client::connect() {
  const Url &u = origin_;
  tls_ = opts_.tls && u.scheme == "https";
  http1_ = false;
  h1_.forget();
  ++connections_;
  peer_heard_ = false;
  goaway_sent_ = false;
  spdy_.reset();
  dial_began_ = progs::now_seconds();
  std::vector<progs::Address> addrs;
  std::string err;
  if (!progs::resolve(u.host, u.port, &addrs, &err)) {
    connect_failed(kExitResolve, "cannot resolve " + u.host + ": " + err);
    return true;
  }
  if (tls_ && ctx_ == nullptr) {
    // --http1.1 offers http/1.1 alone, through ALPN: NPN would pick SPDY.
    ctx_ = progs::make_client_ctx(opts_.verify, opts_.ca_file,
                                  opts_.http1 ? progs::Negotiation::kAlpnOnly : opts_.negotiation,
                                  opts_.protos);
    if (ctx_ == nullptr) return false;
  }
  // The addresses in turn (a name such as localhost may give ::1 before
  // 127.0.0.1 while the server listens on one of them only), all within
  // --connect-timeout (or --timeout), as curl counts it.
  double limit = opts_.connect_timeout > 0 ? opts_.connect_timeout
                 : opts_.timeout > 0       ? static_cast<double>(opts_.timeout)
                                           : 0;
  dial_ = std::make_unique<progs::Connect>(base_, static_cast<progs::Connect::Owner *>(this));
  if (!dial_->start(std::move(addrs), limit)) {
    dial_.reset();
    fprintf(stderr, "quilex-get: cannot connect: out of memory\n");
    return false;
  }
  return true;
}

void Client::on_connect_failed(bool timed_out, const std::string &error) {
  dial_.reset();
  std::string why = "cannot connect to " + origin_.authority() + ": " + error;
  if (timed_out && opts_.connect_timeout > 0) {
    why = "Connection timed out after " +
          std::to_string(static_cast<long>((progs::now_seconds() - dial_began_) * 1000)) +
          " milliseconds (" + why + ")";
  }
  connect_failed(timed_out ? kExitTimeout : kExitConnect, why);
  if (conn_ == nullptr && retries_waiting_ == 0 && dial_ == nullptr) {
    event_base_loopexit(base_, nullptr);
  }
}

void Client::connect_failed(int code, const std::string &error) {
  std::deque<Request *> failed;
  failed.swap(pending_);
  for (Request *r : failed) {
    if (code == kExitTimeout && r->retries < opts_.retry) {
      schedule_retry(*r, error);
    } else {
      finish(*r, code, error);
    }
  }
}

void Client::on_connected(evutil_socket_t fd) {
  dial_.reset();
  const Url &u = origin_;
  conn_t_connect_ = progs::now_seconds();
  conn_t_appconnect_ = 0;
  for (Request *r : pending_) ++r->num_connects;
  SSL *ssl = nullptr;
  // ALPN offers http/1.1 after the SPDY versions (only it with --http1.1),
  // so that a server without SPDY is still spoken to.
  std::string alpn;
  if (opts_.http1) {
    alpn = std::string("\x08http/1.1", 9);
  } else if (opts_.negotiation != progs::Negotiation::kNpnOnly && !opts_.proto_given) {
    // (--proto P offers P alone.)
    alpn = progs::proto_wire_list(opts_.protos) + std::string("\x08http/1.1", 9);
  }
  if (tls_) {
    ssl = make_client_tls(ctx_, u.host, opts_.verify, alpn);
    if (ssl == nullptr) {
      close(fd);
      event_base_loopexit(base_, nullptr);
      return;
    }
  }
  conn_ = new ClientConn(this, &spdy_, opts_.verbose ? &tracer_ : nullptr, base_, fd, ssl,
                         opts_.timeout, opts_.window);
  if (opts_.limit_rate > 0) conn_->limit_read_rate(opts_.limit_rate);
  if (ssl != nullptr && opts_.connect_timeout > 0) {
    // The handshake counts as connecting, as curl counts it.
    double left = std::max(0.0, opts_.connect_timeout - (progs::now_seconds() - dial_began_));
    if (connect_timer_ == nullptr) connect_timer_ = evtimer_new(base_, connect_timeout_cb, this);
    struct timeval tv = progs::to_timeval(left);
    if (connect_timer_ != nullptr) evtimer_add(connect_timer_, &tv);
  }
  // Plain TCP is ready now (TLS starts when its handshake is done).
  if (ssl == nullptr) conn_->begin();
}

void Client::transport_ready() {
  uint16_t version;
  SSL *ssl = conn_->ssl();
  if (ssl != nullptr) {
    const char *how = nullptr;
    version = progs::negotiated_version(ssl, &how);
    tls_version_ = SSL_get_version(ssl);
    negotiated_via_ = how;
    if (version == 0) {
      // http/1.1 chosen, or no protocol at all (a server that knows
      // neither extension): HTTP/1.1, as curl speaks it.
      http1_ = true;
      negotiated_via_ = progs::negotiated_http1(ssl) ? "ALPN/NPN http/1.1" : "no ALPN or NPN";
    } else if (opts_.verbose) {
      tracer_.note("TLS %s, %s negotiated via %s", tls_version_.c_str(),
                   progs::proto_name(version), how);
    }
  } else if (opts_.http1) {
    version = 0;
    http1_ = true;
  } else {
    // No negotiation without TLS: --proto's, or SPDY/3.1.
    version = opts_.proto_given ? opts_.protos.front() : uint16_t{QUILEX_PROTO_SPDY3_1};
    if (opts_.verbose) tracer_.note("plain TCP, speaking %s", progs::proto_name(version));
  }
  if (connect_timer_ != nullptr) evtimer_del(connect_timer_);
  if (ssl != nullptr) conn_t_appconnect_ = progs::now_seconds();
  if (http1_) {
    if (opts_.verbose) tracer_.note("speaking HTTP/1.1 (%s)", negotiated_via_);
    h1_.start();
    peer_heard_ = true;
    submit_more();
    maybe_close();
    return;
  }
  if (!conn_->start(version)) return;
  submit_more();
  maybe_close();
  conn_->pump();
}

void Client::submit_more() {
  if (http1_) {
    if (conn_ == nullptr || conn_->closed() || h1_.busy() || h1_.closing()) return;
    if (!pending_.empty()) {
      Request *r = pending_.front();
      pending_.pop_front();
      http1_send(*r);
    }
    return;
  }
  if (conn_ == nullptr || conn_->session() == nullptr || spdy_.end().goaway_received()) return;
  // Until the server has said anything (its SETTINGS come first), only one
  // stream is opened: its concurrent-stream limit is not known yet, and
  // streams over it would only be refused.
  size_t limit = peer_heard_ ? opts_.max_concurrent : 1;
  while (!pending_.empty() && active_ < limit) {
    Request &r = *pending_.front();
    // SPDY/2 has no flow control to hold a later body back with, so a
    // body for standard output waits until the earlier ones are done.
    if (conn_->version() == QUILEX_PROTO_SPDY2 && r.to_stdout && r.index > replies_.stdout_head() &&
        !replies_.holding_in_memory()) {
      break;
    }
    pending_.pop_front();
    if (spdy_.submit(r)) ++active_;
  }
}

void Client::begin_attempt(Request &r) {
  r.body_offset = 0;
  r.started = true;
  r.closed = false;
  r.stream_id = 0;
  r.attempts += 1;
  if (r.start == 0) r.start = progs::now_seconds();
  r.t_connect = conn_t_connect_;
  r.t_appconnect = conn_t_appconnect_;
}

// The request's headers, with the cookies that go to its URL.
progs::HeaderList Client::request_headers(const Request &r) {
  std::string cookie;
  if (cookies_on_) {
    cookie = cookie_literal_;
    std::string held = jar_.header_for(r.parsed, time(nullptr));
    if (!held.empty()) cookie += (cookie.empty() ? "" : "; ") + held;
  }
  return get::request_headers(r, opts_, cookie, static_cast<long long>(body_.size));
}

// The end of a request's answer (its stream closed with status, or the
// HTTP/1.1 message complete): a success, a failure, another try or a
// redirect.
void Client::on_end(Request &rr, uint32_t status) {
  Request *r = &rr;
  --active_;
  EndDecision d = end_decision(*r, status, spdy_.end().goaway_received(), opts_);
  if (d.next == EndDecision::kCheckBody) {
    if (std::string bad = r->decoder.finish(r->raw_bytes); !bad.empty()) {
      d = {EndDecision::kFinish, kExitBadEncoding, bad};
    } else {
      d = body_verdict(*r, opts_);
    }
  }
  switch (d.next) {
    case EndDecision::kFollow: follow_redirect(*r); break;
    case EndDecision::kRetry: schedule_retry(*r, d.error); break;
    case EndDecision::kNewConnection:
      r->goaway_retried = true;
      r->started = false;
      r->stream_id = 0;
      if (opts_.verbose) {
        tracer_.note("%s %s: refused by the server's GOAWAY, will retry on a new connection",
                     r->method.c_str(), r->url.c_str());
      }
      pending_.push_back(r);
      break;
    case EndDecision::kAskAgain:
      r->started = false;
      r->stream_id = 0;
      if (opts_.verbose) {
        tracer_.note("%s %s: refused by the server, asking again", r->method.c_str(),
                     r->url.c_str());
      }
      pending_.push_front(r);
      break;
    case EndDecision::kFinish:
    case EndDecision::kCheckBody: finish(*r, d.code, d.error); break;
  }
  submit_more();
  maybe_close();
}

// A request whose SYN_STREAM could not be sent (e.g. the server said GOAWAY
// first) is sent again on a new connection once, or fails.
void Client::not_sent(Request &rr, int error) {
  Request *r = &rr;
  --active_;
  if (error == QUILEX_ERR_SYN_STREAM_NOT_ALLOWED && spdy_.end().goaway_received() &&
      !r->goaway_retried) {
    r->goaway_retried = true;
    r->started = false;
    if (opts_.verbose) {
      tracer_.note("%s %s: not sent before the server's GOAWAY, will retry on a new connection",
                   r->method.c_str(), r->url.c_str());
    }
    pending_.push_back(r);
  } else {
    finish(*r, kExitRecv, std::string("request not sent: ") + quilex_strerror(error));
  }
  submit_more();
  maybe_close();
}

// Ends the connection when it has nothing more to carry: every request is
// done, or the server said GOAWAY and no stream is left on it.
void Client::maybe_close() {
  if (http1_) {
    bool rest_elsewhere = !elsewhere_.empty() && pending_.empty() && retries_waiting_ == 0;
    if (conn_ != nullptr && !conn_->closed() && !goaway_sent_ && !h1_.busy() &&
        (all_done() || rest_elsewhere)) {
      goaway_sent_ = true;
      conn_->close_after_flush("", progs::CloseCause::kDone);
    }
    return;
  }
  if (conn_ == nullptr || conn_->session() == nullptr || goaway_sent_) return;
  bool only_elsewhere = !elsewhere_.empty() && pending_.empty() && active_ == 0 &&
                       retries_waiting_ == 0;
  if (all_done() || (spdy_.end().goaway_received() && active_ == 0) || only_elsewhere) {
    goaway_sent_ = true;
    conn_->session_ref().submit_goaway(QUILEX_GOAWAY_OK);
    if (!all_done()) conn_->close_after_flush("", progs::CloseCause::kDone);
  }
}

void Client::finish(Request &r, int code, const std::string &error) {
  if (r.done) return;
  r.done = true;
  r.end = progs::now_seconds();
  ++finished_;
  if (!error.empty()) {
    r.failed = true;
    r.error = error;
    r.code = code == 0 ? kExitFailed : code;
  }
  replies_.complete(r);
  if (!opts_.silent || (opts_.show_error && r.failed)) progress_.status_line(r, finished_);
}

// A transient failure (--retry): the request starts over after the delay,
// its output emptied, as curl does.
void Client::schedule_retry(Request &r, const std::string &why) {
  ++r.retries;
  double delay = retry_delay(opts_, r.retries);
  if (!opts_.silent) {
    progress_.clear();
    fprintf(stderr, "quilex-get: %s %s: %s; will retry in %g s, %d %s left\n",
            r.method.c_str(), r.url.c_str(), why.c_str(), delay, opts_.retry - r.retries + 1,
            opts_.retry - r.retries + 1 == 1 ? "retry" : "retries");
  }
  Replies::reset(r);
  ++retries_waiting_;
  struct timeval tv = progs::to_timeval(delay);
  auto *arg = new std::pair<Client *, Request *>(this, &r);
  if (event_base_once(base_, -1, EV_TIMEOUT, retry_cb, arg, &tv) != 0) {
    delete arg;
    --retries_waiting_;
    requeue(&r);
  }
}

// -L: the request goes again to where the redirect points, over this
// connection when that is its origin, else over a later one.  After 301,
// 302 and 303 a POST is a GET without a body (and after 303 anything but
// HEAD), as curl does; -u's credentials go only to the URL's own origin.
void Client::follow_redirect(Request &r) {
  Url next;
  std::string err;
  parse_url(r.redirect_to, &next, &err);
  ++r.redirects;
  int st = r.redirect_status;
  if (redirect_makes_get(st, r.method)) {
    r.method = "GET";
    r.send_body = false;
  }
  if (opts_.verbose) {
    tracer_.note("%s: %d, following the redirect to %s", r.url.c_str(), st,
                 r.redirect_to.c_str());
  }
  r.effective = r.redirect_to;
  r.parsed = next;
  r.auth = credentials_go_to(next, r.original);
  r.redirect_to.clear();
  r.redirect_status = 0;
  Replies::reset(r);
  if (same_origin(next, origin_)) {
    requeue(&r);
    return;
  }
  elsewhere_.push_back(&r);
  if (r.to_stdout) replies_.hold_in_memory();
}

void Client::retry_cb(evutil_socket_t, short, void *arg) {
  auto *p = static_cast<std::pair<Client *, Request *> *>(arg);
  Client *c = p->first;
  Request *r = p->second;
  delete p;
  --c->retries_waiting_;
  if (!r->done && !c->interrupted_ && !c->timed_out_) c->requeue(r);
}

// A request to send again: on the connection if it can take it, else on a
// new one.
void Client::requeue(Request *r) {
  pending_.push_back(r);
  if (http1_ && conn_ != nullptr && !conn_->closed() && !h1_.closing() && !goaway_sent_) {
    submit_more();
    return;
  }
  if (conn_ != nullptr && !conn_->closed() && conn_->session() != nullptr &&
      !spdy_.end().goaway_received() && !goaway_sent_) {
    submit_more();
    conn_->pump();
    return;
  }
  if (conn_ == nullptr || conn_->closed()) {
    struct timeval now = {0, 0};
    event_base_once(base_, -1, EV_TIMEOUT, reconnect_cb, this, &now);
  }
}

void Client::connection_closed() {
  progs::CloseCause cause = conn_->close_cause();
  const std::string &why = conn_->close_reason();
  std::pair<int, std::string> verdict = closed_verdict(cause, why, spdy_.end(), interrupted_);
  int code = verdict.first;
  const std::string &text = verdict.second;
  if (http1_ && cause == progs::CloseCause::kPeerClosed) h1_.peer_closed();
  for (auto &r : reqs_) {
    if (r->done || !r->started) continue;
    if (!r->error.empty() && r->redirect_to.empty() && !r->retry_wanted) {
      finish(*r, r->error_code, r->error);  // it said why itself
      continue;
    }
    if (code == kExitTimeout && r->retries < opts_.retry && !timed_out_) {
      schedule_retry(*r, text);
      continue;
    }
    finish(*r, code, text);
  }
  // Requests the server's GOAWAY turned away go out on a new connection,
  // started from the loop (this runs inside the old connection's teardown).
  // Requests a redirect sent to another origin go on over a connection to
  // it, once this one has nothing left.
  if (!interrupted_ && !timed_out_ && pending_.empty() && !elsewhere_.empty()) {
    origin_ = elsewhere_.front()->parsed;
    std::vector<Request *> later;
    for (Request *r : elsewhere_) {
      if (same_origin(r->parsed, origin_)) {
        pending_.push_back(r);
      } else {
        later.push_back(r);
      }
    }
    elsewhere_.swap(later);
    if (opts_.verbose) {
      tracer_.note("%zu request(s) redirected to %s://%s", pending_.size(),
                   origin_.scheme.c_str(), origin_.authority().c_str());
    }
    struct timeval now = {0, 0};
    event_base_once(base_, -1, EV_TIMEOUT, reconnect_cb, this, &now);
    return;
  }
  bool retry = !interrupted_ && !timed_out_ && !pending_.empty() &&
               std::any_of(pending_.begin(), pending_.end(),
                           [](const Request *r) { return r->goaway_retried || r->retries > 0; });
  // HTTP/1.1 whose server closed after an answer: the rest go over a new
  // connection.
  if (http1_ && h1_.closing() && !pending_.empty() && !interrupted_ && !timed_out_) retry = true;
  if (retries_waiting_ > 0 && !interrupted_ && !timed_out_) return;  // a retry reconnects
  if (retry) {
    struct timeval now = {0, 0};
    event_base_once(base_, -1, EV_TIMEOUT, reconnect_cb, this, &now);
    return;
  }
  for (Request *r : pending_) finish(*r, code, text.empty() ? "not sent" : text);
  pending_.clear();
  event_base_loopexit(base_, nullptr);
}

void Client::reconnect_cb(evutil_socket_t, short, void *arg) {
  auto *c = static_cast<Client *>(arg);
  delete c->old_conn_;
  c->old_conn_ = c->conn_;
  c->conn_ = nullptr;
  if (c->opts_.verbose) {
    c->tracer_.note("opening a new connection for %zu request(s)", c->pending_.size());
  }
  if (!c->connect() ||
      (c->conn_ == nullptr && c->dial_ == nullptr && c->retries_waiting_ == 0)) {
    event_base_loopexit(c->base_, nullptr);
  }
}

// Ctrl-C: every unfinished request ends as interrupted (a partial download
// stays FILE.part), the progress line is completed, and the run ends with
// its summary.
void Client::interrupted() {
  if (interrupted_) return;
  interrupted_ = true;
  progress_.stop(finished_);
  for (auto &r : reqs_) {
    if (!r->done) finish(*r, kExitInterrupted, "interrupted");
  }
  pending_.clear();
  dial_.reset();
  if (conn_ != nullptr && !conn_->closed()) {
    conn_->close_now("interrupted");
  } else {
    event_base_loopexit(base_, nullptr);
  }
}

void Client::signal_cb(evutil_socket_t, short, void *arg) {
  static_cast<Client *>(arg)->interrupted();
}

// -m ran out: every unfinished request fails as curl's do, with what it got.
void Client::max_time_cb(evutil_socket_t, short, void *arg) {
  auto *c = static_cast<Client *>(arg);
  if (c->interrupted_ || c->timed_out_) return;
  c->timed_out_ = true;
  long ms = static_cast<long>((progs::now_seconds() - c->progress_.start()) * 1000);
  for (auto &r : c->reqs_) {
    if (r->done) continue;
    c->finish(*r, kExitTimeout,
              "Operation timed out after " + std::to_string(ms) + " milliseconds with " +
                  std::to_string(r->raw_bytes) + " bytes received");
  }
  c->pending_.clear();
  if (c->conn_ != nullptr && !c->conn_->closed()) {
    c->conn_->close_now("-m: the time is up", progs::CloseCause::kTimeout);
  } else {
    event_base_loopexit(c->base_, nullptr);
  }
}

void Client::connect_timeout_cb(evutil_socket_t, short, void *arg) {
  auto *c = static_cast<Client *>(arg);
  if (c->conn_ == nullptr || c->conn_->closed() || c->conn_->session() != nullptr) return;
  c->conn_->close_now("SSL connection timeout", progs::CloseCause::kTimeout);
}

int Client::run() {
  if (!make_requests(opts_, &reqs_, &origin_)) return kExitUsage;
  if (!load_body(opts_.data, &body_)) return kExitRead;
  cookies_on_ = !opts_.cookies_in.empty() || !opts_.cookie_jar.empty();
  replies_.set_cookies(cookies_on_ ? &jar_ : nullptr);
  if (opts_.cookies_in.find('=') != std::string::npos) {
    cookie_literal_ = opts_.cookies_in;
  } else if (!opts_.cookies_in.empty() && !jar_.load(opts_.cookies_in)) {
    fprintf(stderr, "quilex-get: -b %s: %s\n", opts_.cookies_in.c_str(), strerror(errno));
  }
  // Files named on the command line are opened before any traffic, so that
  // a typo does not cost a whole transfer.
  if (!opts_.report.empty()) {
    report_ = fopen(opts_.report.c_str(), "w");
    if (report_ == nullptr) {
      fprintf(stderr, "quilex-get: %s: %s\n", opts_.report.c_str(), strerror(errno));
      return kExitWrite;
    }
  }
  if (!opts_.dump_headers.empty()) {
    dump_ = opts_.dump_headers == "-" ? stdout : fopen(opts_.dump_headers.c_str(), "w");
    if (dump_ == nullptr) {
      fprintf(stderr, "quilex-get: %s: %s\n", opts_.dump_headers.c_str(), strerror(errno));
      return kExitWrite;
    }
  }
  replies_.set_digest(report_ != nullptr);
  replies_.set_dump(dump_);
  for (auto &r : reqs_) pending_.push_back(r.get());
  buffer_stdout();
  replies_.advance_stdout();  // skips leading requests that write to files
  // No bar by default when bodies are printed on the same terminal.
  bool body_on_tty = isatty(1) && std::any_of(reqs_.begin(), reqs_.end(),
                                              [](const auto &r) { return r->to_stdout; });
  progress_.set_shown(opts_.progress == 1 || (opts_.progress == -1 && !opts_.silent &&
                                               !opts_.verbose && isatty(2) && !body_on_tty));
  base_ = event_base_new();
  if (base_ == nullptr) {
    fprintf(stderr, "quilex-get: cannot create an event base\n");
    return kExitFailed;
  }
  sigint_ = evsignal_new(base_, SIGINT, signal_cb, this);
  sigterm_ = evsignal_new(base_, SIGTERM, signal_cb, this);
  if (sigint_ != nullptr) evsignal_add(sigint_, nullptr);
  if (sigterm_ != nullptr) evsignal_add(sigterm_, nullptr);
  progress_.set_start(progs::now_seconds());
  if (opts_.max_time > 0) {
    max_timer_ = evtimer_new(base_, max_time_cb, this);
    double t = opts_.max_time;
    struct timeval tv = progs::to_timeval(t);
    if (max_timer_ != nullptr) evtimer_add(max_timer_, &tv);
  }
  if (!connect()) return kExitFailed;
  if (conn_ != nullptr || dial_ != nullptr || retries_waiting_ > 0) event_base_dispatch(base_);
  progress_.clear();
  fflush(stdout);
  int rc = kExitOk;
  for (const auto &r : reqs_) {
    if (!r->done) finish(*r, kExitFailed, "not completed");
    if (r->failed && rc == kExitOk) rc = r->code;
  }
  if (!opts_.cookie_jar.empty() && !jar_.save(opts_.cookie_jar, time(nullptr))) {
    fprintf(stderr, "quilex-get: -c %s: %s\n", opts_.cookie_jar.c_str(), strerror(errno));
    if (rc == kExitOk) rc = kExitWrite;
  }
  if (report_ != nullptr && !write_report(report_, opts_.report, reqs_) && rc == kExitOk) {
    rc = kExitWrite;
  }
  report_ = nullptr;
  if (dump_ != nullptr && dump_ != stdout && fclose(dump_) != 0 && rc == kExitOk) rc = kExitWrite;
  dump_ = nullptr;
  replies_.set_dump(nullptr);
  if (!opts_.silent) {
    std::string via = http1_ ? std::string("HTTP/1.1")
                      : conn_ != nullptr && conn_->version() != 0
                          ? std::string(progs::proto_name(conn_->version()))
                          : std::string("no session");
    if (tls_ && !tls_version_.empty()) {
      via += " (" + tls_version_ + ", " + negotiated_via_ + ")";
    } else if (!tls_) {
      via += " (plain TCP)";
    }
    if (connections_ > 1) via += ", " + std::to_string(connections_) + " connections";
    progress_.summary(interrupted_, via);
  }
  return rc;
}

// HTTP/1.1: the request line and fields from the SPDY-style list, the
// body after them.
void Client::http1_send(Request &r) {
  progs::HeaderList h = request_headers(r);
  std::string method, path;
  std::string head = http1_request_head(h, &method, &path);
  begin_attempt(r);
  if (r.send_body) {
    std::string body(static_cast<size_t>(body_.size), '\0');
    ssize_t n = body.empty() ? 0
                             : read_body(body_, 0, reinterpret_cast<uint8_t *>(body.data()),
                                         body.size());
    if (n < 0 || static_cast<size_t>(n) != body.size()) {
      finish(r, kExitRead, "the request body could not be read");
      return;
    }
    head += body;
  }
  if (opts_.verbose) tracer_.note("HTTP/1.1: %s %s", method.c_str(), path.c_str());
  if (!conn_->write(head)) {
    finish(r, kExitFailed, "out of memory");
    return;
  }
  h1_.await(r);
  ++active_;
}

size_t Client::on_http1_input(std::span<const uint8_t> data) {
  if (!http1_) return data.size();  // nothing asked for it
  return h1_.on_input(data);
}

int operate(Options o) {
  Client client(std::move(o));
  return client.run();
}

}  // namespace get
