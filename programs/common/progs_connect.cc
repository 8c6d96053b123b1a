// SPDX-License-Identifier: MIT
#include "progs_connect.h"

#include "progs_util.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace progs {

// Turns a host and port into socket addresses and connects to them one after another on a libevent
// loop. start() hands its list to try_next(), which leaves one socket in progress; write_cb() then
// gives that socket to the owner or moves on to the next address. fd_ and write_ev_ belong to the
// current attempt, and close_attempt() clears both before another begins. timer_cb() ends the run
// at the deadline.
std::vector<Address> addresses_of(const addrinfo *list) {
  std::vector<Address> out;
  for (const addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
    // The length check keeps the memcpy below inside sockaddr_storage.
    if (ai->ai_socktype != SOCK_STREAM || ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address a;
    memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    out.push_back(a);
  }
  return out;
}

bool resolve(const std::string &host, const std::string &port, std::vector<Address> *out,
             std::string *error) {
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  int rv = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rv != 0) {
    *error = rv == EAI_SYSTEM ? strerror(errno) : gai_strerror(rv);
    return false;
  }
  *out = addresses_of(res);
  freeaddrinfo(res);
  // The lookup can succeed and still leave nothing once addresses_of() has filtered the list.
  if (out->empty()) {
    *error = "no address";
    return false;
  }
  return true;
}

Connect::~Connect() {
  close_attempt();
  if (timer_ != nullptr) event_free(timer_);
}

void Connect::close_attempt() {
  if (write_ev_ != nullptr) {
    // The event goes before its descriptor is closed, so libevent never watches a number the
    // system may reuse.
    event_free(write_ev_);
    write_ev_ = nullptr;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void Connect::cancel() {
  close_attempt();
  if (timer_ != nullptr) evtimer_del(timer_);
  running_ = false;
  failed_early_ = false;
}

bool Connect::start(std::vector<Address> addrs, double timeout_seconds) {
  cancel();
  // Made even when there is no deadline, because a failure inside start() is reported through it;
  // later runs reuse it.
  if (timer_ == nullptr) timer_ = evtimer_new(base_, timer_cb, this);
  if (timer_ == nullptr) return false;
  addrs_ = std::move(addrs);
  next_ = 0;
  error_ = addrs_.empty() ? "no address" : "";
  running_ = true;
  Attempt a = try_next();
  if (a == Attempt::kNoMemory) {
    running_ = false;
    return false;
  }
  if (a == Attempt::kExhausted) {
    // Reported from the loop, like every other outcome.
    failed_early_ = true;
    event_active(timer_, EV_TIMEOUT, 1);
    return true;
  }
  if (timeout_seconds > 0) {
    timeval tv = to_timeval(timeout_seconds);
    evtimer_add(timer_, &tv);
  }
  return true;
}

Connect::Attempt Connect::try_next() {
  while (next_ < addrs_.size()) {
    // next_ moves on before the attempt, so a later call resumes behind it: if the second of three
    // addresses is refused, next_ is 2 and the third follows.
    const Address &a = addrs_[next_++];
    fd_ = socket(a.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      error_ = strerror(errno);
      continue;
    }
    if (a.addr.ss_family == AF_INET || a.addr.ss_family == AF_INET6) {
      int one = 1;
      setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    int rc;
    do {
      rc = ::connect(fd_, reinterpret_cast<const sockaddr *>(&a.addr), a.len);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno != EINPROGRESS) {
      error_ = strerror(errno);
      close_attempt();
      continue;
    }
    write_ev_ = event_new(base_, fd_, EV_WRITE, write_cb, this);
    if (write_ev_ == nullptr) {
      error_ = "out of memory";
      close_attempt();
      return Attempt::kNoMemory;
    }
    if (rc == 0) {
      event_active(write_ev_, EV_WRITE, 1);  // connected at once (a local peer)
    } else {
      event_add(write_ev_, nullptr);
    }
    return Attempt::kInProgress;
  }
  return Attempt::kExhausted;
}

void Connect::fail(bool timed_out) {
  close_attempt();
  if (timer_ != nullptr) evtimer_del(timer_);
  running_ = false;
  failed_early_ = false;
  // A local copy, since error_ goes away if the owner destroys this during the callback.
  std::string why = timed_out ? std::string("timed out") : error_;
  owner_->on_connect_failed(timed_out, why);  // may destroy this
}

void Connect::write_cb(evutil_socket_t fd, short, void *arg) {
  auto *c = static_cast<Connect *>(arg);
  int soerr = 0;
  socklen_t len = sizeof soerr;
  // Writable only means the connect has ended; SO_ERROR tells whether it succeeded.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
  if (soerr == 0) {
    event_free(c->write_ev_);
    c->write_ev_ = nullptr;
    // Forgotten before the callback, or the destructor would close a socket that is now the
    // owner's.
    c->fd_ = -1;
    if (c->timer_ != nullptr) evtimer_del(c->timer_);
    c->running_ = false;
    c->owner_->on_connected(fd);  // may destroy c
    return;
  }
  c->error_ = strerror(soerr);
  c->close_attempt();
  // The timer keeps running across attempts, so the remaining addresses share what is left of the
  // deadline.
  if (c->try_next() != Attempt::kInProgress) c->fail(false);
}

void Connect::timer_cb(evutil_socket_t, short, void *arg) {
  auto *c = static_cast<Connect *>(arg);
  if (!c->running_) return;
  // failed_early_ means start() activated the timer itself, so error_ is reported instead of a
  // timeout.
  c->fail(!c->failed_early_);
}

}  // namespace progs
