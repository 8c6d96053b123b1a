// SPDX-License-Identifier: MIT
#include "progs_timers.h"

#include <time.h>

namespace progs {

namespace {

int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

void Link::insert_before(Link *at) {
  prev = at->prev;
  next = at;
  at->prev->next = this;
  at->prev = this;
}

void Link::unlink() {
  if (next == nullptr) return;
  prev->next = next;
  next->prev = prev;
  prev = next = nullptr;
}

Deadlines::~Deadlines() {
  for (int i = 0; i < nlists_; ++i) {
    Link &head = lists_[i].head;
    while (head.next != &head) head.next->unlink();
  }
  if (ev_ != nullptr) event_free(ev_);
}

bool Deadlines::init(event_base *base) {
  ev_ = evtimer_new(base, fire_cb, this);
  return ev_ != nullptr;
}

bool Deadlines::arm(Timed &t, int64_t ms) {
  t.cancel();
  List *list = nullptr;
  for (int i = 0; i < nlists_ && list == nullptr; ++i) {
    if (lists_[i].ms == ms) list = &lists_[i];
  }
  if (list == nullptr) {
    if (nlists_ == kMaxLists) return false;
    list = &lists_[nlists_++];
    list->ms = ms;
    // Deadlines that fall due close together are met in one go, a little
    // late rather than early.
    list->slack = ms / 16 < kMaxSlackMs ? ms / 16 : kMaxSlackMs;
    list->head.make_head();
  }
  int64_t now = now_ms();
  t.due_ms_ = now + ms;
  // Armed after every other deadline of this duration: it falls due last.
  t.insert_before(&list->head);
  schedule(now);
  return true;
}

void Deadlines::schedule(int64_t now) {
  int64_t earliest = -1;
  for (int i = 0; i < nlists_; ++i) {
    const Link &head = lists_[i].head;
    if (head.next == &head) continue;
    int64_t due = static_cast<const Timed *>(head.next)->due_ms_ + lists_[i].slack;
    if (earliest < 0 || due < earliest) earliest = due;
  }
  // A timer set for a deadline that has since been re-armed or cancelled
  // is left to fire: it then sets itself for the earliest one left.
  if (earliest < 0 || (scheduled_for_ >= 0 && scheduled_for_ <= earliest)) return;
  int64_t wait = earliest > now ? earliest - now : 0;
  // Rounded up by a millisecond, so that the timer does not come back a
  // moment before the deadline it waits for.
  struct timeval tv = {static_cast<time_t>((wait + 1) / 1000),
                       static_cast<suseconds_t>((wait + 1) % 1000 * 1000)};
  evtimer_add(ev_, &tv);
  scheduled_for_ = earliest;
}

void Deadlines::fire_cb(evutil_socket_t, short, void *arg) {
  static_cast<Deadlines *>(arg)->fire();
}

void Deadlines::fire() {
  scheduled_for_ = -1;
  int64_t now = now_ms();
  for (int i = 0; i < nlists_; ++i) {
    Link &head = lists_[i].head;
    // One at a time from the head: a deadline's owner may re-arm it (it
    // goes behind, not yet due) or cancel others.
    while (head.next != &head) {
      auto *t = static_cast<Timed *>(head.next);
      if (t->due_ms_ > now) break;
      t->cancel();
      t->on_deadline();
    }
  }
  schedule(now_ms());
}

DeferQueue::~DeferQueue() {
  while (head_.next != &head_) head_.next->unlink();
  if (ev_ != nullptr) event_free(ev_);
}

bool DeferQueue::init(event_base *base) {
  ev_ = event_new(base, -1, 0, run_cb, this);
  return ev_ != nullptr;
}

void DeferQueue::defer(Deferred &d) {
  if (d.deferred()) return;
  bool was_empty = head_.next == &head_;
  d.insert_before(&head_);
  if (was_empty) event_active(ev_, 0, 0);
}

void DeferQueue::run_cb(evutil_socket_t, short, void *arg) {
  auto *q = static_cast<DeferQueue *>(arg);
  // Those that ask again while this batch runs go into the next one.
  Link batch;
  batch.make_head();
  Link &head = q->head_;
  if (head.next == &head) return;
  batch.next = head.next;
  batch.prev = head.prev;
  batch.next->prev = &batch;
  batch.prev->next = &batch;
  head.make_head();
  while (batch.next != &batch) {
    auto *d = static_cast<Deferred *>(batch.next);
    d->cancel_deferred();
    d->on_deferred();
  }
}

}  // namespace progs
