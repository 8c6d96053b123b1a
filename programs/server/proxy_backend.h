// SPDX-License-Identifier: MIT
// The backend side of quilex-server's reverse proxy: HTTP/1.1 fetches
// over a bounded pool of keep-alive connections to one backend, on one
// worker's event loop (each connection a progs::Connect, then a
// progs::Stream: one write per batch of request bytes, one read per
// readable event, no change of epoll interest per write).
//
// A Fetch is one request forwarded to the backend and its response (the
// proxy handler's exchange makes one per request).  The front end creates it
// with the request head, starts it on the pool, writes the request body as
// it arrives and pulls the response body as its client can take it:
//
//   * Request body: write_body() appends to the backend connection's output
//     (or to the fetch while it waits for a connection).  on_body_sent()
//     tells the front end how many of those bytes have left for the
//     backend, so it can open its client's flow-control window by exactly
//     that much: a client that uploads faster than the backend reads is held
//     back by its window, not buffered here.
//   * Response body: the connection parses the backend's bytes (with the
//     programs' strict HTTP/1.x parser) into the fetch's buffer and stops reading the
//     socket once kResponseHigh bytes wait there; read_body() takes bytes
//     out and reading resumes below kResponseLow.  A slow client therefore
//     costs one bounded buffer, and a slow backend holds only its own
//     fetch.
//
// Failures reach the front end once, through on_failed(): kUnavailable
// (refused, unresolvable, closed before any response: answer 502),
// kTimeout (no response head within the backend timeout: 504), kBrokenBody
// (closed or malformed after the head: reset the stream).  A cancelled
// fetch, or one whose response ends before its request body was sent,
// closes its connection instead of returning it to the pool, so no
// half-read response is ever handed to the next request.
#ifndef QUILEX_PROXY_BACKEND_H
#define QUILEX_PROXY_BACKEND_H

#include "progs_connect.h"
#include "progs_util.h"
#include "proxy_headers.h"

#include <event2/event.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct evbuffer;
struct evdns_base;

namespace proxy {

// Where the backend is: "http://HOST:PORT" (the port defaults to 80).
struct BackendTarget {
  std::string host;       // without brackets
  uint16_t port = 80;
  std::string authority;  // "host:port" as a Host header value
};
// nullopt with *error set for anything but an http URL with a host and at
// most a "/" path.
std::optional<BackendTarget> parse_backend_url(std::string_view url, std::string *error);

enum class BackendFailure {
  kUnavailable,  // 502
  kTimeout,      // 504
  kBrokenBody,   // after the head: the stream (or HTTP/1.1 connection) ends
  kInvalidResponse,  // a response head the parser refused (control bytes...): 502
};
const char *backend_failure_name(BackendFailure f);
inline constexpr int kBackendFailureKinds = static_cast<int>(BackendFailure::kInvalidResponse) + 1;

// Figures of one worker's pool, written by its thread only and read by a
// metrics scrape from another.
struct BackendCounters {
  std::atomic<uint64_t> connections{0};  // opened to the backend
  std::atomic<uint64_t> failures[kBackendFailureKinds] = {};  // fetches, by kind
};

class Fetch;
class BackendPool;
class BackendConn;

// The front end's view of one fetch.  Callbacks run from the worker's
// event loop, never from inside a Fetch call the front end makes
// (except on_body_sent, which may also run inside write_body).  They may
// call any Fetch method, including cancel(); the Fetch object must
// not be destroyed during a callback.
class FetchObserver {
 public:
  virtual ~FetchObserver() = default;
  // The response head arrived (1xx interim responses are skipped).  The
  // observer may take the fields out of it (it is the fetch's no longer).
  virtual void on_head(BackendResponseHead &head) = 0;
  // Body bytes (or the end) are waiting in read_body().
  virtual void on_body_ready() = 0;
  virtual void on_failed(BackendFailure failure) = 0;
  // n more request body bytes have been handed to the backend's socket.
  virtual void on_body_sent(size_t n) = 0;
};

class Fetch {
 public:
  static constexpr size_t kResponseHigh = 128 * 1024;
  static constexpr size_t kResponseLow = 32 * 1024;

  // request_head: from backend_request_head().  framing and
  // content_length as in the request; head_request: a HEAD request, whose
  // response has no body whatever its headers say.
  Fetch(FetchObserver *observer, std::string request_head, BodyFraming framing,
           uint64_t content_length, bool head_request);
  ~Fetch();  // cancels when still running
  Fetch(const Fetch &) = delete;
  Fetch &operator=(const Fetch &) = delete;

  // Request body.  kQueued: on its way (on_body_sent() will count it);
  // kDropped: the response is already complete and the backend connection
  // closed, so the bytes go nowhere and count as sent at once; kRefused:
  // more than a declared content-length, or the fetch failed (the caller
  // resets its stream).
  enum class Write { kQueued, kDropped, kRefused };
  Write write_body(const uint8_t *data, size_t len);
  // The request body is complete.  false when fewer bytes than the declared
  // content-length came; the fetch is then cancelled.
  bool end_body();

  // Moves at most len response body bytes to buf; *eof is set with the last
  // ones.  0 without eof: nothing yet, on_body_ready() will follow.
  size_t read_body(uint8_t *buf, size_t len, bool *eof);
  size_t buffered_body() const;

  // Ends the fetch; its connection, if any, is closed.  No callback
  // runs afterwards.
  void cancel();

  bool finished() const { return state_ == State::kDone || state_ == State::kFailed; }
  bool has_head() const { return head_seen_; }
  // Which backend connection carried it ("#N"; 0 before one did), and how
  // long from start to the response head (or to the failure).
  uint64_t connection_id() const { return conn_id_; }
  double backend_seconds() const;
  // Why the backend's response could not be parsed (kInvalidResponse,
  // kBrokenBody) or the connection to it not made (kUnavailable: the
  // connect's error, "Connection refused"), for the access log; empty
  // otherwise.
  const std::string &failure_detail() const { return failure_detail_; }
  uint64_t response_body_bytes() const { return body_bytes_in_; }

 private:
  friend class BackendPool;
  friend class BackendConn;
  enum class State { kIdle, kQueued, kActive, kDone, kFailed };

  void append_out(const char *data, size_t len);
  // Body bytes whose marks have all left (out_total_ so far <= gone):
  // taken off the marks and counted.
  size_t take_sent(uint64_t gone);
  bool marks_due(uint64_t gone) const {
    return marks_head_ < sent_marks_.size() && sent_marks_[marks_head_].first <= gone;
  }
  void start_timer(event_base *base, double seconds);
  void stop_timer();
  static void timeout_cb(evutil_socket_t, short, void *arg);
  void fail(BackendFailure f);
  // From the connection.
  void deliver_head(BackendResponseHead head);
  void deliver_body(const char *data, size_t len);
  void deliver_end();

  FetchObserver *observer_;
  std::string request_head_;
  std::string failure_detail_;
  BodyFraming framing_;
  uint64_t content_length_;
  bool head_request_;
  uint64_t body_written_ = 0;  // request body bytes taken from the front end
  bool body_ended_ = false;
  bool replayable_;            // no body: may be retried on a fresh connection
  bool retried_ = false;
  bool failure_pending_ = false;  // fails from the loop (out of memory)
  // Request bytes produced so far (head, body, chunk framing), and for each
  // body write the total at its end and its body byte count: once that
  // many bytes have left for the backend, the body bytes count as sent.
  // (A vector read from marks_head_ on: most fetches have no body, and an
  // empty vector costs no allocation.)
  uint64_t out_total_ = 0;
  std::vector<std::pair<uint64_t, size_t>> sent_marks_;
  size_t marks_head_ = 0;
  State state_ = State::kIdle;
  bool head_seen_ = false;
  bool response_ended_ = false;
  uint64_t body_bytes_in_ = 0;
  evbuffer *pending_out_ = nullptr;  // body bytes before a connection (made when needed)
  // Response body waiting for read_body: response_[response_off_, end).
  std::string response_;
  size_t response_off_ = 0;
  BackendPool *pool_ = nullptr;
  BackendConn *conn_ = nullptr;
  uint64_t conn_id_ = 0;
  event *timer_ = nullptr;
  double started_ = 0, head_at_ = 0;
};

// Connections to one backend for one worker.  At most max_connections are
// open at once; fetches beyond that wait in order.
class BackendPool {
 public:
  // timeout_seconds: how long a fetch may wait for its response head,
  // from start() on (queueing and connecting included).  idle_seconds: how
  // long a kept-alive connection waits for its next fetch before it is
  // closed, so that what a burst opened is given back once it is over.
  BackendPool(event_base *base, BackendTarget target, size_t max_connections,
              double timeout_seconds, double idle_seconds);
  ~BackendPool();
  BackendPool(const BackendPool &) = delete;
  BackendPool &operator=(const BackendPool &) = delete;

  // false only when out of memory.
  bool init();
  // Begins the fetch (its observer hears of the outcome).
  void start(Fetch *x);

  const BackendTarget &target() const { return target_; }
  size_t open_connections() const { return conns_.size(); }
  const BackendCounters &counters() const { return counters_; }
  void count_failure(BackendFailure f) {
    progs::bump(counters_.failures[static_cast<int>(f)]);
  }
  size_t idle_connections() const { return idle_.size(); }
  size_t waiting() const { return queue_.size(); }

 private:
  friend class BackendConn;
  friend class Fetch;
  void attach_next();
  // Starts the fetch's own timer when it still waits for a connection.
  void time_waiting(Fetch *x);
  BackendConn *new_conn();
  void conn_idle(BackendConn *c);
  void conn_closed(BackendConn *c);
  void dequeue(Fetch *x);
  static void reap_cb(evutil_socket_t, short, void *arg);

  event_base *base_;
  BackendTarget target_;
  size_t max_connections_;
  double timeout_seconds_;
  double idle_seconds_;
  std::vector<progs::Address> addrs_;  // a numeric host's address; else empty
  evdns_base *dns_ = nullptr;
  event *reaper_ = nullptr;
  std::vector<std::unique_ptr<BackendConn>> conns_;  // open, idle or busy
  std::vector<BackendConn *> idle_;                   // most recent last
  std::vector<std::unique_ptr<BackendConn>> dead_;    // deleted from the loop
  std::deque<Fetch *> queue_;
  uint64_t next_id_ = 1;
  BackendCounters counters_;
};

}  // namespace proxy

#endif  // QUILEX_PROXY_BACKEND_H
