// SPDX-License-Identifier: MIT
// Per-loop deadlines and deferred runs (progs_timers): what falls due, in
// which order, and what a callback may do to the lists it runs from.
// Durations are a few milliseconds; only orders and counts are checked.
#include "progs_timers.h"

#include <event2/event.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Loop {
  event_base *base = event_base_new();
  std::unique_ptr<progs::Deadlines> deadlines = std::make_unique<progs::Deadlines>();
  std::unique_ptr<progs::DeferQueue> deferred = std::make_unique<progs::DeferQueue>();
  Loop() {
    EXPECT_TRUE(deadlines->init(base));
    EXPECT_TRUE(deferred->init(base));
  }
  ~Loop() {
    // The lists' events go before their loop.
    deadlines.reset();
    deferred.reset();
    event_base_free(base);
  }
  // Until nothing is armed or deferred.
  void run() { event_base_dispatch(base); }
};

struct Probe : progs::Timed, progs::Deferred {
  std::string name;
  std::vector<std::string> *log;
  std::function<void()> then;  // runs after the entry is logged
  Probe(std::string n, std::vector<std::string> *l) : name(std::move(n)), log(l) {}
  ~Probe() override = default;
  void on_deadline() override {
    log->push_back("deadline " + name);
    if (then) then();
  }
  void on_deferred() override {
    log->push_back("run " + name);
    if (then) then();
  }
};

TEST(Deadlines, FallDueInOrderAcrossDurations) {
  Loop loop;
  std::vector<std::string> log;
  Probe a("a", &log), b("b", &log), c("c", &log), d("d", &log);
  ASSERT_TRUE(loop.deadlines->arm(a, 30));
  ASSERT_TRUE(loop.deadlines->arm(b, 5));
  ASSERT_TRUE(loop.deadlines->arm(c, 30));
  ASSERT_TRUE(loop.deadlines->arm(d, 60));
  loop.run();
  EXPECT_EQ(log, (std::vector<std::string>{"deadline b", "deadline a", "deadline c",
                                           "deadline d"}));
  EXPECT_FALSE(a.armed());
}

TEST(Deadlines, RearmingMovesBehindAndCancelledNeverFire) {
  Loop loop;
  std::vector<std::string> log;
  Probe a("a", &log), b("b", &log), c("c", &log);
  ASSERT_TRUE(loop.deadlines->arm(a, 20));
  ASSERT_TRUE(loop.deadlines->arm(b, 20));
  ASSERT_TRUE(loop.deadlines->arm(c, 20));
  ASSERT_TRUE(loop.deadlines->arm(a, 20));  // now after c
  b.cancel();
  EXPECT_FALSE(b.armed());
  loop.run();
  EXPECT_EQ(log, (std::vector<std::string>{"deadline c", "deadline a"}));
}

TEST(Deadlines, CallbacksRearmThemselvesAndCancelOthers) {
  Loop loop;
  std::vector<std::string> log;
  Probe a("a", &log), b("b", &log), c("c", &log);
  int rounds = 0;
  a.then = [&] {
    if (++rounds < 3) loop.deadlines->arm(a, 5);  // a shorter list: falls due first
    c.cancel();
  };
  ASSERT_TRUE(loop.deadlines->arm(a, 10));
  ASSERT_TRUE(loop.deadlines->arm(c, 10));
  ASSERT_TRUE(loop.deadlines->arm(b, 40));
  loop.run();
  EXPECT_EQ(log, (std::vector<std::string>{"deadline a", "deadline a", "deadline a",
                                           "deadline b"}));
}

TEST(Deadlines, DestroyedWhileArmedLeavesItsList) {
  Loop loop;
  std::vector<std::string> log;
  Probe a("a", &log);
  {
    Probe gone("gone", &log);
    ASSERT_TRUE(loop.deadlines->arm(gone, 5));
  }
  ASSERT_TRUE(loop.deadlines->arm(a, 10));
  loop.run();
  EXPECT_EQ(log, (std::vector<std::string>{"deadline a"}));
}

TEST(DeferQueue, RunsOnceInOrderAndAgainWhenAskedFromItsRun) {
  Loop loop;
  std::vector<std::string> log;
  Probe a("a", &log), b("b", &log), c("c", &log);
  int again = 0;
  a.then = [&] {
    if (again++ == 0) loop.deferred->defer(a);  // once more, in the next batch
    c.cancel_deferred();                       // taken out of this one
  };
  loop.deferred->defer(a);
  loop.deferred->defer(b);
  loop.deferred->defer(a);  // asked twice: runs once
  loop.deferred->defer(c);
  loop.run();
  EXPECT_EQ(log, (std::vector<std::string>{"run a", "run b", "run a"}));
  EXPECT_FALSE(a.deferred());
}

}  // namespace
