// SPDX-License-Identifier: MIT
// FailAllocScope over the interposing allocator of alloc_fail.h, which
// forwards to the sanitizer's allocator when there is one: injection works
// in the plain and in the sanitizer build alike.  A program using this file
// links support/alloc_fail.cc too.
#include "support/fail_alloc.h"

#include "support/alloc_fail.h"

namespace quilex_test {

bool fail_alloc_available() { return true; }

// alloc_fail counts from 1 and fails the fail_at-th call.
FailAllocScope::FailAllocScope(long successes) {
  alloc_fail::arm(static_cast<std::size_t>(successes) + 1);
}

FailAllocScope::~FailAllocScope() { alloc_fail::disarm(); }

long FailAllocScope::attempts() const {
  return static_cast<long>(alloc_fail::calls());
}

bool FailAllocScope::failed() const { return alloc_fail::fired(); }

long FailAllocScope::live_blocks() const { return alloc_fail::live(); }

}  // namespace quilex_test
