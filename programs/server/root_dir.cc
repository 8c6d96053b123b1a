// SPDX-License-Identifier: MIT
#include "root_dir.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace qserver {
namespace {

// 1 available, 0 missing (ENOSYS, or refused by a seccomp filter), -1 not
// yet known.  Shared by every worker thread.
std::atomic<int> g_openat2{-1};

// O_NONBLOCK: opening a FIFO placed in the root must not block the worker.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

bool inside(const std::string &root, const std::string &path) {
  if (root == "/") return !path.empty() && path[0] == '/';
  return path == root ||
         (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
          path[root.size()] == '/');
}

}  // namespace

RootDir::~RootDir() {
  if (fd_ >= 0) close(fd_);
}

bool RootDir::have_openat2() { return g_openat2.load(std::memory_order_relaxed) != 0; }

bool RootDir::open(const std::string &path) {
  char *real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return false;
  real_ = real;
  free(real);
  fd_ = ::open(real_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd_ >= 0;
}

int RootDir::open_beneath(const std::string &rel) const {
  struct open_how how = {};
  how.flags = kOpenFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const char *p = rel.empty() ? "." : rel.c_str();
  int fd;
  do {
    fd = static_cast<int>(syscall(SYS_openat2, fd_, p, &how, sizeof how));
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  return fd;
}

// Without openat2: resolve, compare with the root, open the resolved path
// without following a final symlink, and ask the kernel where the opened
// file really is (a directory on the way may have been swapped meanwhile).
int RootDir::open_checked(const std::string &rel) const {
  std::string full = rel.empty() ? real_ : real_ + "/" + rel;
  char *resolved = realpath(full.c_str(), nullptr);
  if (resolved == nullptr) return -1;
  std::string real(resolved);
  free(resolved);
  if (!inside(real_, real)) {
    errno = EXDEV;
    return -1;
  }
  int fd = ::open(real.c_str(), kOpenFlags | O_NOFOLLOW);
  if (fd < 0) return -1;
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX + 1];
  ssize_t n = readlink(link, target, PATH_MAX);
  if (n >= 0 && !inside(real_, std::string(target, static_cast<size_t>(n)))) {
    close(fd);
    errno = EXDEV;
    return -1;
  }
  return fd;
}

int RootDir::open_file(const std::string &rel, struct stat *st, std::string *opened) const {
  auto open_one = [this](const std::string &r) {
    int state = g_openat2.load(std::memory_order_relaxed);
    if (state != 0) {
      int fd = open_beneath(r);
      if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) {
        if (state < 0) g_openat2.store(1, std::memory_order_relaxed);
        return fd;
      }
      // EPERM comes from a seccomp filter that does not know the call; a
      // real permission problem gives EACCES.
      g_openat2.store(0, std::memory_order_relaxed);
    }
    return open_checked(r);
  };
  *opened = rel;
  int fd = open_one(rel);
  if (fd < 0) return -1;
  if (fstat(fd, st) != 0) {
    close(fd);
    return -1;
  }
  if (S_ISDIR(st->st_mode)) {
    close(fd);
    *opened = rel.empty() ? std::string("index.html") : rel + "/index.html";
    fd = open_one(*opened);
    if (fd < 0) return -1;
    if (fstat(fd, st) != 0) {
      close(fd);
      return -1;
    }
  }
  if (!S_ISREG(st->st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace qserver
