// SPDX-License-Identifier: MIT
// The allocation-failure sweep harness shared by the sweep tests: see
// alloc_failure_test.cc for what a sweep proves.
#ifndef QUILEX_TESTS_ALLOC_SWEEP_H
#define QUILEX_TESTS_ALLOC_SWEEP_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <quilex/quilex.h>

#include "support/alloc_fail.h"

namespace alloc_sweep {

// What one run of a scenario observed.  Filled while armed: no allocation.
struct Outcome {
  bool fired = false;          // the injected failure happened
  bool recorded = false;       // the call that saw it is known
  const char *call = nullptr;  // that library call
  long result = 0;             // and what it returned
};

inline Outcome *g_outcome;

// Runs one library call and, if the injected failure happened during it (and
// no inner call already claimed it), records the call and its result.
template <typename F>
inline long track(const char *name, F f) {
  bool before = alloc_fail::fired();
  long r = static_cast<long>(f());
  if (!before && alloc_fail::fired() && !g_outcome->recorded) {
    g_outcome->recorded = true;
    g_outcome->call = name;
    g_outcome->result = r;
  }
  return r;
}
#define TRACK(call) track(#call, [&] { return (call); })
// For calls that report running out of memory with a null pointer.
#define TRACK_PTR(call)                                      \
  [&] {                                                      \
    decltype(call) p_ = nullptr;                             \
    track(#call, [&] {                                       \
      p_ = (call);                                           \
      return p_ != nullptr ? 0 : QUILEX_ERR_NO_MEMORY;       \
    });                                                      \
    return p_;                                               \
  }()

// Another acceptable result of a call during which an allocation failed,
// besides QUILEX_ERR_NO_MEMORY: calls whose text contains `call` may return
// `code`, or with kAbsorbed any non-negative result (the failure was
// handled inside, as the protocol engine is allowed to for that step).
constexpr long kAbsorbed = 1;
struct Allowed {
  const char *call;
  long code;
};

// Skips the test when allocations cannot be intercepted (under valgrind).
#define REQUIRE_ALLOC_INJECTION()                                        \
  do {                                                                   \
    if (!alloc_fail::available()) {                                      \
      GTEST_SKIP() << "allocations cannot be intercepted in this run";   \
    }                                                                    \
  } while (0)

// Runs scenario(&outcome) once for counting, then for every k.
template <typename Scenario>
inline size_t sweep(const char *label, Scenario scenario,
                    std::vector<Allowed> allowed_results = {}) {
  Outcome clean;
  g_outcome = &clean;
  alloc_fail::arm(0);
  scenario(&clean);
  size_t count = alloc_fail::disarm();
  long clean_live = alloc_fail::live();
  EXPECT_EQ(clean_live, 0) << label << ": clean run leaks";
  EXPECT_GT(count, 0u) << label;

  size_t absorbed_runs = 0;
  for (size_t k = 1; k <= count; ++k) {
    Outcome out;
    g_outcome = &out;
    alloc_fail::arm(k);
    scenario(&out);
    alloc_fail::disarm();
    out.fired = alloc_fail::fired();
    long live = alloc_fail::live();
    EXPECT_EQ(live, 0) << label << ": k=" << k << " leaks " << live
                       << " block(s); failing call "
                       << (out.call ? out.call : "?");
    // A run may take another road after a failure and make fewer calls;
    // the k-th call then exists only if the run got that far.
    if (!out.fired) {
      continue;
    }
    EXPECT_TRUE(out.recorded) << label << ": k=" << k
                              << " failed outside any tracked call";
    if (!out.recorded) {
      continue;
    }
    if (out.result == QUILEX_ERR_NO_MEMORY) {
      continue;
    }
    bool allowed = false, absorbed = false;
    for (const Allowed &a : allowed_results) {
      if (strstr(out.call, a.call) == nullptr) {
        continue;
      }
      if (a.code == kAbsorbed ? out.result >= 0 : out.result == a.code) {
        allowed = true;
        absorbed = a.code == kAbsorbed;
      }
    }
    if (allowed) {
      absorbed_runs += absorbed ? 1 : 0;
      continue;
    }
    ADD_FAILURE() << label << ": k=" << k << " " << out.call << " returned "
                  << out.result << " instead of QUILEX_ERR_NO_MEMORY";
  }
  printf("[ sweep    ] %s: %zu allocation calls, %zu failures absorbed\n",
         label, count, absorbed_runs);
  return count;
}

}  // namespace alloc_sweep

#endif  // QUILEX_TESTS_ALLOC_SWEEP_H
