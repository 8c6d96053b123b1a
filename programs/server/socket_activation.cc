// SPDX-License-Identifier: MIT
#include "socket_activation.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace qserver {

namespace {

// The first passed descriptor, by the protocol's definition.
constexpr int kFirstFd = 3;

bool parse_positive(const char *s, long *out) {
  if (s == nullptr || *s == '\0') return false;
  char *end = nullptr;
  long v = strtol(s, &end, 10);
  // Trailing text as in "1x" is refused. A number too large comes back as LONG_MAX, which the
  // caller's comparisons then turn down.
  if (*end != '\0' || v <= 0) return false;
  *out = v;
  return true;
}

}  // namespace

int inherited_listener(std::string *error) {
  long pid = 0, count = 0;
  // LISTEN_FDS is read only when the pid is ours; a missing or malformed count is treated as no
  // socket passed.
  bool ours = parse_positive(getenv("LISTEN_PID"), &pid) && pid == getpid() &&
              parse_positive(getenv("LISTEN_FDS"), &count);
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  if (!ours) return -1;
  if (count != 1) {
    *error = "systemd passed " + std::to_string(count) +
             " sockets; quilex-server listens on one (one ListenStream= in the socket unit)";
    return -2;
  }
  int fd = kFirstFd;
  int type = 0, listening = 0;
  socklen_t len = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) {
    *error = "the socket systemd passed is not a stream socket";
    return -2;
  }
  // getsockopt writes the result's size back into len, so it is set again for each call.
  len = sizeof listening;
  if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) {
    *error = "the socket systemd passed is not listening";
    return -2;
  }
  // Keeps the listener from leaking into programs this process may exec; a passed descriptor has
  // to arrive without the flag to survive systemd's own exec.
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

}  // namespace qserver
