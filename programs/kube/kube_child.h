// SPDX-License-Identifier: MIT
// Child processes of the streaming server: a command started with pipes
// for stdin, stdout and stderr, or on a pseudo-terminal, in its own session
// and process group so that it and everything it started can be killed
// together; and the reaper that collects every child's exit status.
#ifndef QUILEX_KUBE_CHILD_H
#define QUILEX_KUBE_CHILD_H

#include <event2/event.h>

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace kube {

struct ChildFds {
  pid_t pid = -1;
  // Non-blocking, close-on-exec; -1 when not used.  With a terminal,
  // terminal is the master side and the others are -1.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  int terminal = -1;
};

// Starts argv (looked up in PATH).  With tty, on a new pseudo-terminal of
// rows x cols (0 keeps the default).  Returns false with a reason.  A
// command that cannot be executed ends with status 127 after writing the
// reason to its stderr.
bool spawn(const std::vector<std::string> &argv, bool tty, bool want_stdin,
           unsigned short rows, unsigned short cols, ChildFds *out,
           std::string *error);

// Sets the terminal size of a pseudo-terminal master.
void resize_terminal(int terminal, unsigned short rows, unsigned short cols);

// The exit code the way a shell reports it: the status, or 128 + signal.
int exit_code_of(int wait_status);

// Collects exit statuses on SIGCHLD.  Every child is registered with a
// callback, which runs once with its wait status; forget() keeps reaping a
// child whose owner is gone.
class Reaper {
 public:
  explicit Reaper(event_base *base);
  ~Reaper();
  Reaper(const Reaper &) = delete;
  Reaper &operator=(const Reaper &) = delete;
  bool ok() const { return event_ != nullptr; }

  void watch(pid_t pid, std::function<void(int wait_status)> done);
  void forget(pid_t pid);
  size_t running() const { return children_.size(); }
  // Kills (SIGKILL, whole process group) every child still running.
  void kill_all();

 private:
  static void on_signal(evutil_socket_t, short, void *arg);
  void reap();

  event *event_ = nullptr;
  std::vector<std::pair<pid_t, std::function<void(int)>>> children_;
};

}  // namespace kube

#endif  // QUILEX_KUBE_CHILD_H
