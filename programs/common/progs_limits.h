// SPDX-License-Identifier: MIT
// The limits a server program keeps on the connections it accepts, shared
// by quilex-server and quilex-kube-stream:
//
//  - a connection cap (by default derived from the descriptor limit);
//  - when the cap is reached, room is made instead of refusing everyone:
//    the connections that have made the least progress (a TLS handshake or
//    a first request not complete), oldest first, are closed, so that an
//    attacker holding many half-open connections cannot keep a
//    well-behaved client out; one log line per burst of such closes;
//  - accept() failing for lack of descriptors (EMFILE, ENFILE) stops
//    accepting for 100 ms instead of spinning on a listening socket that
//    stays readable, logged once per burst of failures, and makes room the
//    same way.
#ifndef QUILEX_PROGS_LIMITS_H
#define QUILEX_PROGS_LIMITS_H

#include <event2/event.h>
#include <event2/listener.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace progs {

// How far a connection has come.  Those lowest here are closed first when
// the server needs room; a connection that has made a request is never
// closed for room.
enum class Progress : uint8_t {
  kHandshake = 0,  // the TLS handshake is not complete
  kNoRequest = 1,  // transport ready, no whole request (or frame) yet
  kServing = 2,    // it has made a request
};

// A server-side connection that can be closed to make room.
class Evictable {
 public:
  Evictable();
  virtual ~Evictable() = default;
  Evictable(const Evictable &) = delete;
  Evictable &operator=(const Evictable &) = delete;

  Progress progress() const { return progress_; }
  double opened_at() const { return opened_at_; }
  // Progress only grows.
  void set_progress(Progress p) {
    if (p > progress_) progress_ = p;
  }
  // This object serves a connection another one began (TLS or protocol
  // detection handing over): it keeps that one's age.
  void continue_from(const Evictable &earlier) { opened_at_ = earlier.opened_at_; }
  // Closes the connection now, because the server needs its place.
  virtual void evict() = 0;

 private:
  Progress progress_;
  double opened_at_;
};

// The default connection cap for a descriptor limit: what is left after
// `reserved` descriptors for everything else, never less than 16.
int64_t default_max_connections(int64_t descriptor_limit, int64_t reserved);
// Raises the descriptor limit from its soft to its hard value; returns the
// limit in force.
int64_t raise_descriptor_limit();

// Chooses whom to close and says so, one line per burst.
class Evictor {
 public:
  // program: the prefix of log lines ("quilex-server").  quiet: no lines.
  Evictor(std::string program, bool quiet) : program_(std::move(program)), quiet_(quiet) {}

  // Closes up to `want` of `candidates` whose progress is below kServing,
  // the least progress first and, within that, the oldest first.  `why`
  // names the occasion ("connection limit 1000 reached").  Returns how many
  // were closed.  The first close of a burst logs one line; a burst ends
  // when a second has passed without a close.
  size_t evict(std::vector<Evictable *> candidates, size_t want, const std::string &why);

  uint64_t total() const { return total_; }

 private:
  std::string program_;
  bool quiet_;
  double last_evict_ = -1e9;
  uint64_t burst_ = 0;  // closed in the burst in progress
  uint64_t total_ = 0;
};

// How many to close at once when the cap is reached: a few at a time, so
// that a flood of new connections does not cost one scan of the table each.
inline size_t eviction_batch(int64_t cap) {
  return static_cast<size_t>(cap / 32 > 1 ? cap / 32 : 1);
}

// Why an evicted connection was closed; programs that log closes leave
// these out (the evictor says it once per burst).
inline constexpr const char *kEvictedReason = "closed to make room for new connections";

// Pauses a listener after an accept failure.  Two descriptors are held in
// reserve and given up when accept fails for want of descriptors, so that
// what runs until the pause ends (closing connections, a log line, any code
// that opens something) still finds one; they are taken back when
// accepting resumes.
class AcceptPause {
 public:
  AcceptPause(std::string program, bool quiet) : program_(std::move(program)), quiet_(quiet) {}
  ~AcceptPause();
  AcceptPause(const AcceptPause &) = delete;
  AcceptPause &operator=(const AcceptPause &) = delete;

  // false when the timer cannot be made.
  bool init(event_base *base);
  // Frees the timer (before its event loop goes) and the reserve.
  void stop();
  // The listener to pause (nullptr when it is gone, at shutdown).
  void set_listener(evconnlistener *l) { listener_ = l; }
  // From the listener's error callback, with the socket error: stops
  // accepting for 100 ms; logs the first failure of a burst (a burst ends
  // when a second has passed without a failure).  Returns whether the
  // failure is a lack of descriptors, for which room should be made.
  bool failed(int err);
  uint64_t failures() const { return failures_; }

 private:
  static void resume_cb(evutil_socket_t, short, void *arg);
  void take_reserve();
  void give_up_reserve();

  std::string program_;
  bool quiet_;
  evconnlistener *listener_ = nullptr;
  event *timer_ = nullptr;
  int reserve_[2] = {-1, -1};
  double last_failure_ = -1e9;
  uint64_t failures_ = 0;
  uint64_t burst_failures_ = 0;  // failures of the burst in progress
};

}  // namespace progs

#endif  // QUILEX_PROGS_LIMITS_H
