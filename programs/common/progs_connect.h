// SPDX-License-Identifier: MIT
// A non-blocking TCP connect on libevent's plain event API: the addresses a
// name resolved to are tried in order, all within one deadline, and the
// outcome reaches the owner from the event loop as a connected socket or
// as an error in words.
//
// A connect costs socket(), connect() and one getsockopt(SO_ERROR) once the
// socket turns writable, plus the write event's add and delete; the socket
// it hands over is non-blocking, close-on-exec and has Nagle off (the
// programs send whole requests and frames, and each waits for its answer).
#ifndef QUILEX_PROGS_CONNECT_H
#define QUILEX_PROGS_CONNECT_H

#include <event2/event.h>

#include <sys/socket.h>

#include <string>
#include <vector>

struct addrinfo;

namespace progs {

// One socket address, as getaddrinfo gives it.
struct Address {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// The addresses of a getaddrinfo() list, in its order (stream sockets only).
std::vector<Address> addresses_of(const addrinfo *list);

// The system resolver, blocking (for clients that resolve once before they
// start): host (a name or a numeric address) and port, any address family.
// false with *error set to the resolver's words when the name has no
// address.
bool resolve(const std::string &host, const std::string &port, std::vector<Address> *out,
             std::string *error);

class Connect {
 public:
  // Both run from the event loop, never inside a call of the owner's; the
  // owner may destroy the Connect from them.
  class Owner {
   public:
    virtual ~Owner() = default;
    // fd is connected and the owner's now (the Connect forgets it).
    virtual void on_connected(evutil_socket_t fd) = 0;
    // No address took the connection.  timed_out: the deadline passed
    // ("timed out"); otherwise error is the last address's errno text
    // ("Connection refused", ...).
    virtual void on_connect_failed(bool timed_out, const std::string &error) = 0;
  };

  Connect(event_base *base, Owner *owner) : base_(base), owner_(owner) {}
  // A connect still running is abandoned: its socket is closed and no
  // callback follows.
  ~Connect();
  Connect(const Connect &) = delete;
  Connect &operator=(const Connect &) = delete;

  // Tries addrs in order until one connects; the whole attempt gives up
  // after timeout_seconds (0 or less: no deadline of its own).  One outcome
  // is reported later, from the loop.  false when out of memory: nothing is
  // reported then.  A running connect is abandoned first.
  bool start(std::vector<Address> addrs, double timeout_seconds);
  // Abandons a running connect, as the destructor does.
  void cancel();
  bool running() const { return running_; }

 private:
  static void write_cb(evutil_socket_t, short, void *arg);
  static void timer_cb(evutil_socket_t, short, void *arg);
  // Starts connects from next_ on until one is in progress or the
  // addresses run out (error_ says why the last one failed).
  enum class Attempt { kInProgress, kExhausted, kNoMemory };
  Attempt try_next();
  void close_attempt();
  void fail(bool timed_out);

  event_base *base_;
  Owner *owner_;
  std::vector<Address> addrs_;
  size_t next_ = 0;
  evutil_socket_t fd_ = -1;
  event *write_ev_ = nullptr;  // the attempt's socket turning writable
  event *timer_ = nullptr;     // the deadline; also reports a failure from start()
  bool running_ = false;
  bool failed_early_ = false;  // every address failed inside start()
  std::string error_;
};

}  // namespace progs

#endif  // QUILEX_PROGS_CONNECT_H
