// SPDX-License-Identifier: MIT
// alloc_fail: a test-side allocator that makes the k-th allocation fail.
//
// The test executable that links alloc_fail.cc defines malloc, calloc,
// realloc and free itself.  Because an executable's definitions come first
// in the dynamic linker's lookup order, every allocation of the library
// (libquilex.so) and of zlib (libz.so) goes through them as well, without any
// hook in the library.  They forward to the allocator that would otherwise
// have served the call: the AddressSanitizer allocator when the test is built
// with -fsanitize=address (so leak checking and use-after-free detection keep
// working), else glibc's.
//
// While armed, every allocation call (malloc, calloc, realloc) is counted;
// the call whose number equals the countdown returns NULL instead.  Frees and
// successful allocations made while armed are balanced in live(), so a
// scenario that runs entirely armed can check that it released everything.
// Test code that runs while armed (callbacks) must not allocate itself.
#ifndef QUILEX_TESTS_ALLOC_FAIL_H
#define QUILEX_TESTS_ALLOC_FAIL_H

#include <cstddef>

namespace alloc_fail {

// Whether this program's allocations really go through the functions here.
// Not under valgrind, which replaces malloc & co. in every object.
bool available();

// Starts counting allocation calls from 0; the fail_at-th one (1-based)
// fails.  fail_at 0 never fails: a clean run that only counts.
void arm(std::size_t fail_at);
// Stops counting and failing.  Returns the number of allocation calls seen.
std::size_t disarm();
// Whether the injected failure has happened since arm().
bool fired();
// Allocation calls counted so far since arm().
std::size_t calls();
// Blocks allocated minus blocks freed while armed.
long live();
// Bytes held in blocks allocated while armed and not yet freed, each block
// counted at its usable size (what it really costs).
long long live_bytes();

// Disarms for the lifetime of the object (for test code that must allocate
// while a scenario is armed) and re-arms with the same countdown after.
class Pause {
 public:
  Pause();
  ~Pause();
  Pause(const Pause &) = delete;
  Pause &operator=(const Pause &) = delete;

 private:
  bool was_armed_;
};

}  // namespace alloc_fail

#endif  // QUILEX_TESTS_ALLOC_FAIL_H
