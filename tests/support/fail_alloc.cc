// Allocation-failure injection: see fail_alloc.h.
#include "support/fail_alloc.h"

#if defined(__SANITIZE_ADDRESS__)
#define QUILEX_TEST_NO_INTERPOSE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define QUILEX_TEST_NO_INTERPOSE 1
#endif
#endif

#ifndef QUILEX_TEST_NO_INTERPOSE
#include <dlfcn.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#endif

namespace quilex_test {

#ifdef QUILEX_TEST_NO_INTERPOSE

bool fail_alloc_available() { return false; }
FailAllocScope::FailAllocScope(long) {}
FailAllocScope::~FailAllocScope() {}
long FailAllocScope::attempts() const { return 0; }
bool FailAllocScope::failed() const { return false; }
long FailAllocScope::live_blocks() const { return 0; }

#else

namespace {

using MallocFn = void *(*)(size_t);
using CallocFn = void *(*)(size_t, size_t);
using ReallocFn = void *(*)(void *, size_t);
using FreeFn = void (*)(void *);

MallocFn real_malloc;
CallocFn real_calloc;
ReallocFn real_realloc;
FreeFn real_free;
bool resolving;

// dlsym may allocate while the real functions are being looked up; those
// few blocks come from here and are never freed.
alignas(16) unsigned char bootstrap[8192];
size_t bootstrap_used;

struct State {
  bool armed = false;
  long successes_left = 0;
  long attempts = 0;
  long live = 0;
  bool failed = false;
} state;

bool in_bootstrap(const void *p) {
  auto a = reinterpret_cast<uintptr_t>(p);
  auto b = reinterpret_cast<uintptr_t>(bootstrap);
  return a >= b && a < b + sizeof(bootstrap);
}

void *bootstrap_alloc(size_t n) {
  n = (n + 15) & ~size_t{15};
  if (n > sizeof(bootstrap) - bootstrap_used) return nullptr;
  void *p = bootstrap + bootstrap_used;
  bootstrap_used += n;
  return p;
}

void resolve() {
  if (real_free != nullptr || resolving) return;
  resolving = true;
  real_malloc = reinterpret_cast<MallocFn>(dlsym(RTLD_NEXT, "malloc"));
  real_calloc = reinterpret_cast<CallocFn>(dlsym(RTLD_NEXT, "calloc"));
  real_realloc = reinterpret_cast<ReallocFn>(dlsym(RTLD_NEXT, "realloc"));
  real_free = reinterpret_cast<FreeFn>(dlsym(RTLD_NEXT, "free"));
  resolving = false;
}

// Called once per allocation request; true means refuse it.
bool refuse() {
  if (!state.armed) return false;
  ++state.attempts;
  if (state.successes_left == 0) {
    state.failed = true;
    return true;
  }
  --state.successes_left;
  return false;
}

void count_new(const void *p) {
  if (state.armed && p != nullptr) ++state.live;
}

}  // namespace

bool fail_alloc_available() { return true; }

FailAllocScope::FailAllocScope(long successes) {
  state = State{};
  state.successes_left = successes;
  state.armed = true;
}

FailAllocScope::~FailAllocScope() { state.armed = false; }

long FailAllocScope::attempts() const { return state.attempts; }
bool FailAllocScope::failed() const { return state.failed; }
long FailAllocScope::live_blocks() const { return state.live; }

#endif

}  // namespace quilex_test

#ifndef QUILEX_TEST_NO_INTERPOSE

using quilex_test::count_new;
using quilex_test::refuse;
using quilex_test::resolve;

extern "C" {

void *malloc(size_t n) noexcept {
  resolve();
  if (quilex_test::real_malloc == nullptr) return quilex_test::bootstrap_alloc(n);
  if (refuse()) return nullptr;
  void *p = quilex_test::real_malloc(n);
  count_new(p);
  return p;
}

void *calloc(size_t count, size_t size) noexcept {
  resolve();
  if (quilex_test::real_calloc == nullptr) {
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    void *p = quilex_test::bootstrap_alloc(count * size);
    if (p != nullptr) memset(p, 0, count * size);
    return p;
  }
  if (refuse()) return nullptr;
  void *p = quilex_test::real_calloc(count, size);
  count_new(p);
  return p;
}

void *realloc(void *old, size_t n) noexcept {
  resolve();
  if (quilex_test::real_realloc == nullptr) return nullptr;
  if (refuse()) return nullptr;
  void *p = quilex_test::real_realloc(old, n);
  // realloc(NULL, n) is an allocation; a moved block stays one block.
  if (old == nullptr) count_new(p);
  return p;
}

void free(void *p) noexcept {
  if (p == nullptr || quilex_test::in_bootstrap(p)) return;
  resolve();
  if (quilex_test::state.armed) --quilex_test::state.live;
  quilex_test::real_free(p);
}

}  // extern "C"

#endif
