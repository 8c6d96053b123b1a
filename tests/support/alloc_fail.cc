// SPDX-License-Identifier: MIT
// The interposing allocator of alloc_fail.h.
//
// Forwarding: when the executable is built with AddressSanitizer, its
// runtime (a shared libasan with g++, a static archive with clang) defines
// __interceptor_malloc and friends; they are the sanitizer's allocator, the
// one that our malloc would otherwise have been.  Without a sanitizer these
// weak references stay null and glibc's __libc_malloc family serves the
// calls.  No dlsym lookup is needed, so there is no bootstrap problem with
// dlsym itself allocating.
#include "support/alloc_fail.h"

#include <malloc.h>

#include <cstddef>
#include <cstdint>

extern "C" {
// Sanitizer allocator entry points; null unless a sanitizer runtime is linked.
void *__interceptor_malloc(size_t size) __attribute__((weak));
void *__interceptor_calloc(size_t nmemb, size_t size) __attribute__((weak));
void *__interceptor_realloc(void *ptr, size_t size) __attribute__((weak));
void __interceptor_free(void *ptr) __attribute__((weak));

// glibc's own allocator, exported for exactly this use.
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t nmemb, size_t size);
void *__libc_realloc(void *ptr, size_t size);
void __libc_free(void *ptr);
}

// The sanitizer runtime calls malloc while it initialises itself, before its
// shadow memory exists: code on this path must not be instrumented.
#define ALLOC_FAIL_UNINSTRUMENTED \
  __attribute__((no_sanitize("address", "undefined")))

namespace {

// Plain globals: zero-initialised before any constructor runs, so malloc
// calls made during program start-up see a disarmed allocator.
bool g_armed;
std::size_t g_fail_at;
std::size_t g_calls;
bool g_fired;
long g_live;
long long g_live_bytes;

// Counts one allocation call; true when this one must fail.
ALLOC_FAIL_UNINSTRUMENTED bool count_and_check() {
  if (!g_armed) {
    return false;
  }
  ++g_calls;
  if (g_fail_at != 0 && g_calls == g_fail_at) {
    g_fired = true;
    return true;
  }
  return false;
}

ALLOC_FAIL_UNINSTRUMENTED void *real_malloc(size_t size) {
  return __interceptor_malloc ? __interceptor_malloc(size)
                              : __libc_malloc(size);
}
ALLOC_FAIL_UNINSTRUMENTED void *real_calloc(size_t nmemb, size_t size) {
  return __interceptor_calloc ? __interceptor_calloc(nmemb, size)
                              : __libc_calloc(nmemb, size);
}
ALLOC_FAIL_UNINSTRUMENTED void *real_realloc(void *ptr, size_t size) {
  return __interceptor_realloc ? __interceptor_realloc(ptr, size)
                               : __libc_realloc(ptr, size);
}
ALLOC_FAIL_UNINSTRUMENTED void real_free(void *ptr) {
  if (__interceptor_free) {
    __interceptor_free(ptr);
  } else {
    __libc_free(ptr);
  }
}

}  // namespace

extern "C" {

ALLOC_FAIL_UNINSTRUMENTED void *malloc(size_t size) {
  if (count_and_check()) {
    return nullptr;
  }
  void *p = real_malloc(size);
  if (p != nullptr && g_armed) {
    ++g_live;
    g_live_bytes += static_cast<long long>(malloc_usable_size(p));
  }
  return p;
}

ALLOC_FAIL_UNINSTRUMENTED void *calloc(size_t nmemb, size_t size) {
  if (count_and_check()) {
    return nullptr;
  }
  void *p = real_calloc(nmemb, size);
  if (p != nullptr && g_armed) {
    ++g_live;
    g_live_bytes += static_cast<long long>(malloc_usable_size(p));
  }
  return p;
}

ALLOC_FAIL_UNINSTRUMENTED void *realloc(void *ptr, size_t size) {
  if (ptr != nullptr && size == 0) {
    // Both glibc and the sanitizer free the block and return null here; it
    // is a release, not an allocation that could fail.
    if (g_armed) {
      --g_live;
      g_live_bytes -= static_cast<long long>(malloc_usable_size(ptr));
    }
    return real_realloc(ptr, size);
  }
  if (count_and_check()) {
    return nullptr;  // the old block stays valid, as after a real failure
  }
  const long long before = ptr != nullptr && g_armed
                               ? static_cast<long long>(malloc_usable_size(ptr))
                               : 0;
  void *p = real_realloc(ptr, size);
  if (p != nullptr && g_armed) {
    if (ptr == nullptr) {
      ++g_live;
    }
    g_live_bytes += static_cast<long long>(malloc_usable_size(p)) - before;
  }
  return p;
}

ALLOC_FAIL_UNINSTRUMENTED void free(void *ptr) {
  if (ptr != nullptr && g_armed) {
    --g_live;
    g_live_bytes -= static_cast<long long>(malloc_usable_size(ptr));
  }
  real_free(ptr);
}

}  // extern "C"

namespace alloc_fail {

void arm(std::size_t fail_at) {
  g_calls = 0;
  g_fired = false;
  g_live = 0;
  g_live_bytes = 0;
  g_fail_at = fail_at;
  g_armed = true;
}

std::size_t disarm() {
  g_armed = false;
  return g_calls;
}

bool available() {
  arm(0);
  // Through a volatile pointer, so that the compiler cannot elide the pair.
  void *(*volatile do_malloc)(size_t) = malloc;
  free(do_malloc(1));
  bool seen = g_calls == 1;
  disarm();
  return seen;
}

bool fired() { return g_fired; }

std::size_t calls() { return g_calls; }

long live() { return g_live; }

long long live_bytes() { return g_live_bytes; }

Pause::Pause() : was_armed_(g_armed) { g_armed = false; }

Pause::~Pause() { g_armed = was_armed_; }

}  // namespace alloc_fail
