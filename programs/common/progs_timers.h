// SPDX-License-Identifier: MIT
// Per-event-loop timing for many connections at the cost of a few
// pointers each, instead of a libevent event (and its allocation) per
// connection:
//
//  - Deadlines: every deadline of one duration ("no progress for
//    --timeout", "linger for 2 s") is armed at a later time than the one
//    armed before it, so the deadlines of one duration form a list in the
//    order they fall due, and arming, re-arming and cancelling are a
//    list unlink and append.  One libevent timer waits for the earliest
//    head among the lists; it is set again only when it fires or when a
//    new deadline falls due before it, so re-arming a connection's
//    deadline on every request changes nothing in libevent.  It comes up
//    to a sixteenth of the duration late (at most 250 ms), so that
//    deadlines falling due close together are met in one wakeup.
//  - DeferQueue: "come back to me from the event loop" (a connection
//    that must run again without an event of its socket) as a list of
//    the connections asking, behind one libevent event.
#ifndef QUILEX_PROGS_TIMERS_H
#define QUILEX_PROGS_TIMERS_H

#include <event2/event.h>

#include <cstdint>

namespace progs {

// A link of an intrusive circular list; a list's head is a Link too.
struct Link {
  Link *prev = nullptr;
  Link *next = nullptr;
  bool linked() const { return next != nullptr; }
  // Makes this link an empty list's head.
  void make_head() { prev = next = this; }
  void insert_before(Link *at);
  void unlink();
};

class Deadlines;

// Something with one deadline at a time.
class Timed : private Link {
 public:
  Timed() = default;
  Timed(const Timed &) = delete;
  Timed &operator=(const Timed &) = delete;
  // The deadline came: it is no longer armed.
  virtual void on_deadline() = 0;
  bool armed() const { return linked(); }
  void cancel() { unlink(); }

 protected:
  virtual ~Timed() { cancel(); }

 private:
  friend class Deadlines;
  int64_t due_ms_ = 0;
};

// The deadlines of one event loop.
class Deadlines {
 public:
  Deadlines() = default;
  ~Deadlines();
  Deadlines(const Deadlines &) = delete;
  Deadlines &operator=(const Deadlines &) = delete;
  // false: out of memory.
  bool init(event_base *base);

  // t's deadline is now `ms` milliseconds from now, whatever it was
  // before.  false: more distinct durations than kMaxLists (t is not
  // armed).
  bool arm(Timed &t, int64_t ms);

 private:
  struct List {
    int64_t ms = 0;
    int64_t slack = 0;  // how late the timer may come for the head
    Link head;
  };
  static constexpr int64_t kMaxSlackMs = 250;
  // A connection uses a few durations (its timeout, a linger, a drain).
  static constexpr int kMaxLists = 8;
  static void fire_cb(evutil_socket_t, short, void *arg);
  void fire();
  // Sets the timer for the earliest head, if any falls due before the time
  // it is set for.
  void schedule(int64_t now);

  event *ev_ = nullptr;
  List lists_[kMaxLists];
  int nlists_ = 0;
  int64_t scheduled_for_ = -1;  // -1: not set
};

// Something that asks to run again from the event loop.
class Deferred : private Link {
 public:
  Deferred() = default;
  Deferred(const Deferred &) = delete;
  Deferred &operator=(const Deferred &) = delete;
  virtual void on_deferred() = 0;
  bool deferred() const { return linked(); }
  void cancel_deferred() { unlink(); }

 protected:
  virtual ~Deferred() { cancel_deferred(); }

 private:
  friend class DeferQueue;
};

class DeferQueue {
 public:
  DeferQueue() { head_.make_head(); }
  ~DeferQueue();
  DeferQueue(const DeferQueue &) = delete;
  DeferQueue &operator=(const DeferQueue &) = delete;
  bool init(event_base *base);

  // d runs (on_deferred) once from the event loop, however often it asks
  // before then; asking from its own on_deferred runs it once more.
  void defer(Deferred &d);

 private:
  static void run_cb(evutil_socket_t, short, void *arg);

  event *ev_ = nullptr;
  Link head_;
};

}  // namespace progs

#endif  // QUILEX_PROGS_TIMERS_H
