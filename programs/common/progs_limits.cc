// SPDX-License-Identifier: MIT
#include "progs_limits.h"

#include "progs_util.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace progs {

namespace {
// A burst of evictions or accept failures ends after this long without one.
constexpr double kBurstGap = 1.0;
}  // namespace

// Age counts from construction, unless continue_from() later replaces it with that of an earlier
// connection.
Evictable::Evictable() : progress_(Progress::kHandshake), opened_at_(now_seconds()) {}

// The arithmetic is signed, so a reserve above the limit goes negative and ends at the floor: 1024
// less 100 gives 924, 64 less 100 gives 16.
int64_t default_max_connections(int64_t descriptor_limit, int64_t reserved) {
  return std::max<int64_t>(16, descriptor_limit - reserved);
}

int64_t raise_descriptor_limit() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur < rl.rlim_max) {
    struct rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    // rl changes only on success, so after a refusal the soft limit still in force is what gets
    // returned.
    if (setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  // An unlimited or huge value is cut to 2^30, which keeps the result positive once it is signed.
  if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > (1u << 30)) return 1 << 30;
  return static_cast<int64_t>(rl.rlim_cur);
}

// The list is taken by value, so filtering and sorting it leave the caller's own order alone.
size_t Evictor::evict(std::vector<Evictable *> candidates, size_t want, const std::string &why) {
  auto last = std::remove_if(candidates.begin(), candidates.end(), [](const Evictable *e) {
    return e->progress() >= Progress::kServing;
  });
  candidates.erase(last, candidates.end());
  size_t n = std::min(want, candidates.size());
  if (n == 0) return 0;
  auto less_progress = [](const Evictable *a, const Evictable *b) {
    if (a->progress() != b->progress()) return a->progress() < b->progress();
    return a->opened_at() < b->opened_at();
  };
  // Only the first n places need their order; the rest stay unsorted.
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<ptrdiff_t>(n),
                    candidates.end(), less_progress);
  double now = now_seconds();
  // The gap runs from the latest eviction, not the first: closes at 0.0, 0.8 and 1.6 s are one
  // burst, and one at 2.7 s starts another.
  if (now - last_evict_ > kBurstGap) {
    if (!quiet_) {
      // The burst before this one is summed up here, not line by line.
      std::string before = burst_ > 0 ? "; " + std::to_string(burst_) +
                                            " closed in the burst before" : "";
      fprintf(stderr,
              "%s: %s: closing the connections that made the least progress (no complete "
              "handshake or request), oldest first%s\n",
              program_.c_str(), why.c_str(), before.c_str());
    }
    burst_ = 0;
  }
  last_evict_ = now;
  // No candidate is touched again after its own evict(), but those still to come must stay valid
  // meanwhile.
  for (size_t i = 0; i < n; ++i) candidates[i]->evict();
  burst_ += n;
  total_ += n;
  return n;
}

AcceptPause::~AcceptPause() { stop(); }

// Every step leaves a null or -1 behind, so the destructor may run this again after an explicit
// call.
void AcceptPause::stop() {
  listener_ = nullptr;
  if (timer_ != nullptr) event_free(timer_);
  timer_ = nullptr;
  give_up_reserve();
}

bool AcceptPause::init(event_base *base) {
  timer_ = evtimer_new(base, resume_cb, this);
  take_reserve();
  return timer_ != nullptr;
}

void AcceptPause::take_reserve() {
  for (int &fd : reserve_) {
    // Only empty slots are filled; one that fails to open stays negative and is tried again at the
    // next resume.
    if (fd < 0) fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
}

void AcceptPause::give_up_reserve() {
  for (int &fd : reserve_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

bool AcceptPause::failed(int err) {
  ++failures_;
  double now = now_seconds();
  if (now - last_failure_ > kBurstGap) {
    if (!quiet_) {
      // The burst's first failure had its own line, so a count of one adds nothing.
      std::string before = burst_failures_ > 1 ? "; " + std::to_string(burst_failures_) +
                                                     " failures in the burst before"
                                               : "";
      fprintf(stderr, "%s: accept: %s; pausing for 100 ms at a time%s\n", program_.c_str(),
              evutil_socket_error_to_string(err), before.c_str());
    }
    burst_failures_ = 0;
  }
  last_failure_ = now;
  ++burst_failures_;
  bool no_descriptors = err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
  // Released before returning, so the caller already has descriptors to work with while it makes
  // room.
  if (no_descriptors) give_up_reserve();
  // The listening socket stays readable: accepting again at once would
  // spin.
  if (listener_ != nullptr && timer_ != nullptr) {
    evconnlistener_disable(listener_);
    struct timeval tv = {0, 100000};
    evtimer_add(timer_, &tv);
  }
  return no_descriptors;
}

void AcceptPause::resume_cb(evutil_socket_t, short, void *arg) {
  auto *p = static_cast<AcceptPause *>(arg);
  // The connections closed meanwhile have given their descriptors back.
  p->take_reserve();
  // Enabled only after the reserve is refilled, or new connections could take those descriptors
  // first.
  if (p->listener_ != nullptr) evconnlistener_enable(p->listener_);
}

}  // namespace progs
