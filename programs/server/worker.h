// SPDX-License-Identifier: MIT
// One worker of quilex-server: an event loop on its own thread with its own
// listening socket (SO_REUSEPORT spreads new connections over the workers),
// the connections it serves (they never move once served), and its own
// static-file handler.  SO_REUSEPORT places a connection by a hash of its
// addresses, so a few long-lived connections (a benchmark, a load balancer
// in front) often share one worker while others idle; a worker therefore
// hands a connection it accepted to the least loaded worker when that one
// has fewer connections than itself.  What all workers share is read-only (options,
// root directory, TLS context) or atomic (counters, connection and buffer
// budgets).
#ifndef QUILEX_SERVER_WORKER_H
#define QUILEX_SERVER_WORKER_H

#include "access_log.h"
#include "handler.h"
#include "progs_limits.h"
#include "progs_timers.h"
#include "proxy_backend.h"
#include "root_dir.h"
#include "server_options.h"
#include "server_tls.h"
#include "static_handler.h"
#include "stats.h"

#include <event2/event.h>
#include <event2/listener.h>
#include <openssl/ssl.h>

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qserver {

class Worker;

// What every worker reads, built once by main.
struct Shared {
  Options opts;
  RootDir root;
  std::unique_ptr<ServerTls> tls;    // null for plain TCP
  std::optional<proxy::BackendTarget> backend;  // with --proxy
  std::atomic<int64_t> buffered{0};  // request body bytes held, all workers
  std::atomic<int64_t> connections{0};
  int64_t max_connections = 0;
  AccessLog log;
  // A listening socket passed by systemd (socket activation), which every
  // worker accepts from; -1: each worker binds its own.
  int inherited_listener = -1;
  // Set once a graceful stop begins: /readyz answers 503 from then on.
  std::atomic<bool> draining{false};
  std::vector<Worker *> workers;  // set before any worker runs
  size_t file_slots = 256;  // per worker
};

// During a graceful stop, how long a connection with no request in
// progress is kept for one more: a client under load has its next request
// on the way at any moment, and closing under it would fail that request.
// A request that arrives within it is answered as the last one (HTTP/1.1
// Connection: close, SPDY GOAWAY); then the connection is closed.
inline constexpr timeval kDrainWait = {1, 0};

// A connection of any protocol, as the worker sees it.  Its progress
// (handshake, first request) decides whom the worker closes first when the
// connection limit is reached.
class FrontEnd : public progs::Evictable {
 public:
  ~FrontEnd() override = default;
  // Stop taking new requests, finish those in progress, then close.
  virtual void shut_down() = 0;
  virtual void close_now(const std::string &reason) = 0;
  void evict() override { close_now(progs::kEvictedReason); }
};

class Worker {
 public:
  Worker(Shared *shared, int index);
  ~Worker();
  Worker(const Worker &) = delete;
  Worker &operator=(const Worker &) = delete;

  // Creates the loop and binds.  port: the port to bind (0 for any, only
  // for the first worker).  Returns the bound port or -1 (reported).
  int setup(int port, bool reuse_port);
  void run();
  // From any thread: begin a graceful stop (or, the second time, stop now).
  void request_stop();

  const Options &opts() const { return shared_->opts; }
  Shared &shared() { return *shared_; }
  Handler &handler() { return proxy_handler_ ? *proxy_handler_ : *handler_; }
  // The backend connections of this worker, with --proxy; else null.
  proxy::BackendPool *pool() { return pool_.get(); }
  const proxy::BackendPool *pool() const { return pool_.get(); }
  event_base *base() { return base_; }
  // The deadlines of this worker's connections, and their runs from the
  // event loop (one libevent event each, not one per connection).
  progs::Deadlines &deadlines() { return *deadlines_; }
  progs::DeferQueue &deferred() { return *deferred_; }
  WorkerStats &stats() { return stats_; }
  const WorkerStats &stats() const { return stats_; }
  int index() const { return index_; }
  bool shutting_down() const { return shutting_down_; }

  // Takes ownership of a new connection / hears that one has closed (it is
  // deleted from the event loop, never inside its own call).
  void adopt(FrontEnd *c);
  void connection_closed(FrontEnd *c);
  // A connection that became another one (TLS or first-byte detection
  // handing over to its protocol) leaves without counting as closed.
  void replace(FrontEnd *old_conn, FrontEnd *new_conn);

  // One access-log line (whole lines only, whatever the workers do).
  void access_log(std::string_view peer, std::string_view proto, std::string_view method,
                  std::string_view path, int status, uint64_t bytes, double start,
                  const char *reset, std::string_view note = std::string_view(),
                  const Request *request = nullptr);

 private:
  // The listening socket: a copy of the one systemd passed, or one bound to
  // --address and port.  nullptr when it cannot be made.
  evconnlistener *adopt_listener(int inherited);
  evconnlistener *bind_listener(int port, bool reuse_port);
  static void accept_cb(evconnlistener *, evutil_socket_t fd, sockaddr *addr, int len,
                        void *arg);
  static void handoff_cb(evutil_socket_t fd, short, void *arg);
  // The worker with the fewest connections, this one on a tie.
  Worker *least_loaded();
  // From another worker's thread: serve this accepted connection.  false
  // when it cannot be passed (the caller serves it itself).
  bool hand_over(evutil_socket_t fd);
  // Starts serving an accepted connection on this worker.
  // nullptr when it could not be (and is closed).
  FrontEnd *serve(evutil_socket_t fd, const sockaddr *addr, socklen_t len);
  static void accept_error_cb(evconnlistener *, void *arg);
  // Closes this worker's connections that made the least progress; false
  // when none could be closed.
  bool make_room(const std::string &why);
  static void stop_cb(evutil_socket_t fd, short, void *arg);
  static void grace_cb(evutil_socket_t, short, void *arg);
  static void reap_cb(evutil_socket_t, short, void *arg);
  void begin_shutdown();

  Shared *shared_;
  int index_;
  event_base *base_ = nullptr;
  evconnlistener *listener_ = nullptr;
  std::unique_ptr<StaticHandler> handler_;
  std::unique_ptr<proxy::BackendPool> pool_;
  std::unique_ptr<Handler> proxy_handler_;
  std::unique_ptr<progs::Deadlines> deadlines_;
  std::unique_ptr<progs::DeferQueue> deferred_;
  std::set<FrontEnd *> conns_;
  std::vector<FrontEnd *> dead_;
  event *reaper_ = nullptr;
  event *stop_ev_ = nullptr;
  event *grace_timer_ = nullptr;
  progs::AcceptPause accept_pause_;
  progs::Evictor evictor_;
  int stop_pipe_[2] = {-1, -1};
  // Accepted connections handed over by other workers, one descriptor per
  // int written.
  int handoff_pipe_[2] = {-1, -1};
  event *handoff_ev_ = nullptr;
  // Connections assigned to this worker and not closed yet, read by the
  // other workers when they choose where a new one goes.
  std::atomic<int64_t> load_{0};
  bool shutting_down_ = false;
  WorkerStats stats_;
};

// The text after "quilex-server: " for a diagnostic line.
void diag(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qserver

#endif  // QUILEX_SERVER_WORKER_H
