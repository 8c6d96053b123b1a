// SPDX-License-Identifier: MIT
#include "worker.h"

#include "pending_conn.h"
#include "proxy_protocol_conn.h"
#include "progs_util.h"
#include "proxy_handler.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace qserver {

// Runs one event loop that accepts connections, spreads them over the workers and shuts them down.
// After setup succeeds, run drives the loop; accept_cb counts a connection against the shared
// limit, then serves it here or sends its descriptor through the least loaded worker's pipe.
// Connections stay in conns_ until connection_closed or replace moves them to dead_, which is
// emptied from the loop or by the destructor. Stop requests come as bytes on a second pipe: the
// first starts a graceful stop, the next closes what is left.
void diag(const char *fmt, ...) {
  // One write per line, so that lines of different workers never mix.
  char buf[2048];
  int n = snprintf(buf, sizeof buf, "quilex-server: ");
  va_list ap;
  va_start(ap, fmt);
  int m = vsnprintf(buf + n, sizeof buf - static_cast<size_t>(n) - 1, fmt, ap);
  va_end(ap);
  // vsnprintf returns the length the text needed, not what was written, so it is clamped. The
  // prefix takes 15 bytes, leaving at most 2031 for the text, and the newline goes where the
  // terminating null stood.
  size_t len = static_cast<size_t>(n) +
               std::min(static_cast<size_t>(m < 0 ? 0 : m), sizeof buf - static_cast<size_t>(n) - 2);
  buf[len++] = '\n';
  fwrite(buf, 1, len, stderr);
}

Worker::Worker(Shared *shared, int index)
    : shared_(shared),
      index_(index),
      accept_pause_("quilex-server", shared->opts.quiet),
      evictor_("quilex-server", shared->opts.quiet) {}

Worker::~Worker() {
  // Connections go before the handlers: a FileExchange, for one, calls its StaticHandler from its
  // destructor to give back its slot.
  for (FrontEnd *c : conns_) delete c;
  for (FrontEnd *c : dead_) delete c;
  handler_.reset();
  proxy_handler_.reset();
  pool_.reset();  // its events belong to the loop
  deadlines_.reset();
  deferred_.reset();
  accept_pause_.stop();
  if (listener_ != nullptr) evconnlistener_free(listener_);
  for (event *e : {reaper_, stop_ev_, grace_timer_, handoff_ev_}) {
    if (e != nullptr) event_free(e);
  }
  if (handoff_pipe_[0] >= 0) {
    // Connections handed over after this loop ended.
    int fd;
    while (read(handoff_pipe_[0], &fd, sizeof fd) == static_cast<ssize_t>(sizeof fd)) close(fd);
  }
  for (int fd : {stop_pipe_[0], stop_pipe_[1], handoff_pipe_[0], handoff_pipe_[1]}) {
    if (fd >= 0) close(fd);
  }
  // The loop goes last, since the events and the listener freed above were made on it.
  if (base_ != nullptr) event_base_free(base_);
}

evconnlistener *Worker::adopt_listener(int inherited) {
  // systemd's socket: each worker listens on a copy of it (backlog 0: it is
  // listening already).
  int fd = fcntl(inherited, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  evconnlistener *l = nullptr;
  if (evutil_make_socket_nonblocking(fd) == 0) {
    l = evconnlistener_new(base_, accept_cb, this, LEV_OPT_CLOSE_ON_FREE | LEV_OPT_CLOSE_ON_EXEC,
                           0, fd);
  }
  // The listener closes the copy when it is freed; without a listener nothing else owns it. The
  // inherited descriptor itself stays open for the other workers.
  if (l == nullptr) close(fd);
  return l;
}

// A name may resolve to several addresses. They are tried in order and the first that binds is the
// only one listened on. Returns null when the name does not resolve or no address binds.
evconnlistener *Worker::bind_listener(int port, bool reuse_port) {
  const Options &o = opts();
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo *res = nullptr;
  std::string port_text = std::to_string(port);
  int rv = getaddrinfo(o.address.c_str(), port_text.c_str(), &hints, &res);
  if (rv != 0) {
    diag("%s: %s", o.address.c_str(), gai_strerror(rv));
    return nullptr;
  }
  unsigned flags = LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE | LEV_OPT_CLOSE_ON_EXEC;
  if (reuse_port) flags |= LEV_OPT_REUSEABLE_PORT;
  evconnlistener *l = nullptr;
  for (addrinfo *ai = res; ai != nullptr && l == nullptr; ai = ai->ai_next) {
    l = evconnlistener_new_bind(base_, accept_cb, this, flags, -1, ai->ai_addr,
                                static_cast<int>(ai->ai_addrlen));
  }
  freeaddrinfo(res);
  return l;
}

// Returns the port listened on, or -1 after printing why. What was created before a failure is
// left for the destructor. Port 0 lets the kernel choose, and the number returned is then the
// chosen one.
int Worker::setup(int port, bool reuse_port) {
  const Options &o = opts();
  base_ = event_base_new();
  // Both pipes are non-blocking: the callbacks read until nothing is left, which would otherwise
  // hang the loop, and hand_over must fail on a full pipe rather than stall the accepting worker.
  if (base_ == nullptr || pipe2(stop_pipe_, O_CLOEXEC | O_NONBLOCK) != 0 ||
      pipe2(handoff_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    diag("cannot create an event loop");
    return -1;
  }
  // Tied to no descriptor and no timeout, this event runs only when event_active is called on it.
  reaper_ = event_new(base_, -1, 0, reap_cb, this);
  stop_ev_ = event_new(base_, stop_pipe_[0], EV_READ | EV_PERSIST, stop_cb, this);
  handoff_ev_ = event_new(base_, handoff_pipe_[0], EV_READ | EV_PERSIST, handoff_cb, this);
  grace_timer_ = evtimer_new(base_, grace_cb, this);
  deadlines_ = std::make_unique<progs::Deadlines>();
  deferred_ = std::make_unique<progs::DeferQueue>();
  StaticConfig cfg;
  cfg.root = &shared_->root;
  cfg.max_body = o.max_body;
  cfg.file_slots = shared_->file_slots;
  cfg.buffered = &shared_->buffered;
  cfg.max_buffered = static_cast<int64_t>(o.max_buffered);
  handler_ = std::make_unique<StaticHandler>(base_, cfg);
  if (shared_->backend) {
    pool_ = std::make_unique<proxy::BackendPool>(base_, *shared_->backend, o.backend_connections,
                                                 o.backend_timeout, o.backend_idle_timeout);
    // A pool that fails to start is dropped here and reported by the check below, which finds a
    // backend configured but no pool.
    if (!pool_->init()) pool_.reset();
    if (pool_) proxy_handler_ = std::make_unique<ProxyHandler>(pool_.get(), o.max_body);
  }
  if (reaper_ == nullptr || stop_ev_ == nullptr || grace_timer_ == nullptr ||
      !accept_pause_.init(base_) || handoff_ev_ == nullptr || !handler_->ok() ||
      !deadlines_->init(base_) || !deferred_->init(base_) ||
      (shared_->backend && !pool_)) {
    diag("out of memory");
    return -1;
  }
  event_add(stop_ev_, nullptr);
  event_add(handoff_ev_, nullptr);

  listener_ = shared_->inherited_listener >= 0 ? adopt_listener(shared_->inherited_listener)
                                               : bind_listener(port, reuse_port);
  if (listener_ == nullptr) {
    diag("cannot listen on %s:%d: %s", o.address.c_str(), port, strerror(errno));
    return -1;
  }
  evconnlistener_set_error_cb(listener_, accept_error_cb);
  accept_pause_.set_listener(listener_);
  sockaddr_storage ss;
  socklen_t sslen = sizeof ss;
  getsockname(evconnlistener_get_fd(listener_), reinterpret_cast<sockaddr *>(&ss), &sslen);
  // The port is read back from the socket, because an inherited socket or port 0 makes the port
  // argument meaningless.
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
}

void Worker::run() {
  event_base_dispatch(base_);
  // Connections still there (a second signal) are closed now.
  std::vector<FrontEnd *> conns(conns_.begin(), conns_.end());
  // A copy is walked because connection_closed erases from conns_, which would invalidate an
  // iterator into the set.
  for (FrontEnd *c : conns) c->close_now("server shut down");
}

// Does no more than write a byte, so it may be called from another thread or a signal handler; the
// shutdown itself runs in the loop's thread.
void Worker::request_stop() {
  char b = 1;
  ssize_t n = write(stop_pipe_[1], &b, 1);
  (void)n;
}

void Worker::stop_cb(evutil_socket_t fd, short, void *arg) {
  auto *w = static_cast<Worker *>(arg);
  char buf[16];
  ssize_t n;
  // Each byte is one request. Two that arrive before the loop wakes are read together but still
  // counted as two, so the second still forces the close.
  int signals = 0;
  while ((n = read(fd, buf, sizeof buf)) > 0) signals += static_cast<int>(n);
  for (int i = 0; i < signals; ++i) w->begin_shutdown();
}

// The shared connection count and load_ were already raised in accept_cb, so they are not touched
// here; connection_closed lowers all of them but the accepted total.
void Worker::adopt(FrontEnd *c) {
  conns_.insert(c);
  WorkerStats::inc(stats_.conns_open);
  WorkerStats::inc(stats_.accepted);
}

void Worker::connection_closed(FrontEnd *c) {
  // A second call for the same connection, or one for a connection already replaced, ends here, so
  // the counts are lowered once.
  if (conns_.erase(c) == 0) return;
  dead_.push_back(c);  // deleted from the event loop, never from inside its own call
  event_active(reaper_, 0, 0);
  WorkerStats::dec(stats_.conns_open);
  shared_->connections.fetch_sub(1, std::memory_order_relaxed);
  load_.fetch_sub(1, std::memory_order_relaxed);
  // The last connection to close ends a graceful stop without waiting for the grace timer.
  if (shutting_down_ && conns_.empty()) event_base_loopexit(base_, nullptr);
}

// The new connection takes over the old one's place, so no count changes. The old one leaves
// conns_ and can no longer lower them through connection_closed.
void Worker::replace(FrontEnd *old_conn, FrontEnd *new_conn) {
  // The connection's age and progress go on.
  new_conn->continue_from(*old_conn);
  new_conn->set_progress(old_conn->progress());
  conns_.erase(old_conn);
  conns_.insert(new_conn);
  dead_.push_back(old_conn);
  event_active(reaper_, 0, 0);
}

void Worker::reap_cb(evutil_socket_t, short, void *arg) {
  auto *w = static_cast<Worker *>(arg);
  std::vector<FrontEnd *> dead;
  // The list is emptied before anything is deleted, so an entry added meanwhile goes to the fresh
  // list and not into the vector being walked.
  dead.swap(w->dead_);
  for (FrontEnd *c : dead) delete c;
}

void Worker::access_log(std::string_view peer, std::string_view proto, std::string_view method,
                        std::string_view path, int status, uint64_t bytes, double start,
                        const char *reset, std::string_view note, const Request *request) {
  double seconds = progs::now_seconds() - start;
  // Every request ends here, whatever its protocol: the figures are kept
  // with or without a log.
  stats_.request_done(proto, status, seconds);
  if (opts().quiet) return;
  AccessRecord r;
  r.peer = peer;
  r.proto = proto;
  r.method = method;
  r.path = path;
  r.status = status;
  r.bytes = bytes;
  r.seconds = seconds;
  r.reset = reset;
  r.note = note;
  if (request != nullptr) {
    r.referer = request->header("referer");
    r.user_agent = request->header("user-agent");
  }
  shared_->log.write(format_access_line(opts().log_format, r, time(nullptr)));
}

void Worker::accept_cb(evconnlistener *, evutil_socket_t fd, sockaddr *addr, int len, void *arg) {
  auto *w = static_cast<Worker *>(arg);
  Shared &sh = *w->shared_;
  // The place is taken first and tested after, so two workers cannot both get the last one. With a
  // limit of 100, the caller that sees 99 gets in and the one that sees 100 has to make room.
  if (sh.connections.fetch_add(1, std::memory_order_relaxed) >= sh.max_connections) {
    sh.connections.fetch_sub(1, std::memory_order_relaxed);
    // Full: room is made by closing connections that have not made a
    // request (they give their places back at once).  When every one has,
    // the new one is turned away at once rather than left waiting.
    if (!w->make_room("connection limit " + std::to_string(sh.max_connections) + " reached")) {
      w->stats_.error(ErrorKind::kRefused);
      evutil_closesocket(fd);
      return;
    }
    sh.connections.fetch_add(1, std::memory_order_relaxed);
  }
  Worker *target = w->least_loaded();
  if (target != w) {
    // Counted before it is sent, so that the next choice already sees it.
    target->load_.fetch_add(1, std::memory_order_relaxed);
    // From here the descriptor belongs to the target and must not be used again. If the pipe took
    // nothing, the count is undone and the connection is served here.
    if (target->hand_over(fd)) return;
    target->load_.fetch_sub(1, std::memory_order_relaxed);
  }
  w->load_.fetch_add(1, std::memory_order_relaxed);
  w->serve(fd, addr, static_cast<socklen_t>(len));
}

Worker *Worker::least_loaded() {
  Worker *best = this;
  int64_t least = load_.load(std::memory_order_relaxed);
  for (Worker *o : shared_->workers) {
    int64_t l = o->load_.load(std::memory_order_relaxed);
    // Strictly less, so a tie stays with this worker and saves the trip through the pipe: own load
    // 3 against 3 and 3 stays, against 3 and 2 goes to the last.
    if (l < least) {
      best = o;
      least = l;
    }
  }
  return best;
}

// Runs in the accepting worker's thread, not this worker's own, so it must touch nothing here but
// the pipe.
bool Worker::hand_over(evutil_socket_t fd) {
  // An int is far below PIPE_BUF: written whole or not at all.
  int v = fd;
  return write(handoff_pipe_[1], &v, sizeof v) == static_cast<ssize_t>(sizeof v);
}

void Worker::handoff_cb(evutil_socket_t pipe_fd, short, void *arg) {
  auto *w = static_cast<Worker *>(arg);
  int fd;
  while (read(pipe_fd, &fd, sizeof fd) == static_cast<ssize_t>(sizeof fd)) {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    // Only the descriptor crosses the pipe, so the address is asked for again. A client that has
    // already gone leaves a length of 0.
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) len = 0;
    // Accepted before the stop began: its client has sent its request
    // already, so it is served as the stop allows rather than closed.
    FrontEnd *c = w->serve(fd, reinterpret_cast<sockaddr *>(&ss), len);
    // begin_shutdown has already walked conns_ by now, so a late arrival has to be told of the
    // stop here.
    if (c != nullptr && w->shutting_down_) c->shut_down();
  }
}

// Takes over the descriptor and returns the connection, or null if it had to be closed at once.
// The caller must have counted it in load_ and in the shared total.
FrontEnd *Worker::serve(evutil_socket_t fd, const sockaddr *addr, socklen_t len) {
  std::string peer = progs::numeric_endpoint(addr, len);
  int one = 1;
  // Turns off Nagle's algorithm, so that small writes are not held back waiting for an
  // acknowledgement.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Behind a TCP load balancer the PROXY protocol header comes first and
  // names the client; the connection proper begins after it.
  bool ok;
  FrontEnd *c;
  if (opts().proxy_protocol) {
    auto *p = new ProxyProtocolConn(this, fd, peer);
    ok = p->ok();
    c = p;
  } else {
    auto *p = new PendingConn(this, fd, peer);
    ok = p->ok();
    c = p;
  }
  // Adopted even when creation failed, because connection_closed gives back the counts only for a
  // connection it finds in conns_.
  adopt(c);
  if (!ok) {
    c->close_now("out of memory");
    return nullptr;
  }
  if (opts().verbose) diag("%s: connected", peer.c_str());
  return c;
}

// Only this worker's connections are candidates, as the others belong to other threads. Returns
// whether at least one was evicted.
bool Worker::make_room(const std::string &why) {
  std::vector<progs::Evictable *> candidates(conns_.begin(), conns_.end());
  size_t n = evictor_.evict(std::move(candidates),
                            progs::eviction_batch(shared_->max_connections), why);
  progs::bump(stats_.errors[static_cast<int>(ErrorKind::kEvicted)], n);
  return n > 0;
}

void Worker::accept_error_cb(evconnlistener *, void *arg) {
  auto *w = static_cast<Worker *>(arg);
  w->stats_.error(ErrorKind::kAccept);
  // Out of descriptors, most likely: the listener pauses for 100 ms instead
  // of spinning on a socket that stays readable, and what made the least
  // progress is closed so that the next accept finds a descriptor.
  if (w->accept_pause_.failed(EVUTIL_SOCKET_ERROR())) w->make_room("out of descriptors");
}

// Reached when the grace period runs out, or directly from begin_shutdown on a repeated request.
void Worker::grace_cb(evutil_socket_t, short, void *arg) {
  auto *w = static_cast<Worker *>(arg);
  std::vector<FrontEnd *> conns(w->conns_.begin(), w->conns_.end());
  for (FrontEnd *c : conns) c->close_now("server shut down");
  event_base_loopexit(w->base_, nullptr);
}

void Worker::begin_shutdown() {
  if (shutting_down_) {
    grace_cb(-1, 0, this);
    return;
  }
  shutting_down_ = true;
  if (listener_ != nullptr) {
    // The pause helper is told to forget the listener before it is freed, so that it is not left
    // with a dangling pointer.
    accept_pause_.set_listener(nullptr);
    evconnlistener_free(listener_);
    listener_ = nullptr;
  }
  std::vector<FrontEnd *> conns(conns_.begin(), conns_.end());
  for (FrontEnd *c : conns) c->shut_down();
  // With no connection left, there may be no later connection_closed call to end the loop.
  if (conns_.empty()) {
    event_base_loopexit(base_, nullptr);
    return;
  }
  struct timeval tv = progs::to_timeval(opts().grace);
  evtimer_add(grace_timer_, &tv);
}

}  // namespace qserver
