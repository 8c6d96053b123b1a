// SPDX-License-Identifier: MIT
// Allocation-failure injection for tests, as a scope.
//
// The test program replaces malloc, calloc, realloc and free (see
// alloc_fail.h) with forwarders that can be told to fail; everything in the
// process goes through them, the library (a shared object) and zlib
// included.  Link support/fail_alloc.cc and support/alloc_fail.cc.
#ifndef QUILEX_TEST_FAIL_ALLOC_H
#define QUILEX_TEST_FAIL_ALLOC_H

#include <cstddef>

namespace quilex_test {

// True when allocations can be made to fail in this build (always, now that
// the forwarders serve the sanitizer builds too).
bool fail_alloc_available();

// While alive, lets `successes` allocations succeed and fails every later
// one.  Counts the allocations made and the blocks still live at any time
// (allocated and not yet freed within the scope), so a sweep can prove that
// a failing call released what it had built.
class FailAllocScope {
 public:
  explicit FailAllocScope(long successes);
  ~FailAllocScope();
  FailAllocScope(const FailAllocScope &) = delete;
  FailAllocScope &operator=(const FailAllocScope &) = delete;

  // Allocations requested so far in the scope, failed ones included.
  long attempts() const;
  // True once an allocation was refused.
  bool failed() const;
  // Blocks allocated in the scope minus blocks freed in it.  Freeing a block
  // from before the scope also counts, so keep the scope tight.
  long live_blocks() const;
};

}  // namespace quilex_test

#endif  // QUILEX_TEST_FAIL_ALLOC_H
