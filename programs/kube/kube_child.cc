// SPDX-License-Identifier: MIT
#include "kube_child.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace kube {
namespace {

// Non-blocking mode is added to the flags already set, while close-on-exec replaces the descriptor
// flags. On failure errno is still that of the failing fcntl, which spawn() puts in its error
// text.
bool set_parent_side(int fd) {
  int fl = fcntl(fd, F_GETFL);
  return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0 &&
         fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

void close_fd(int &fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// In the child: from here on only async-signal-safe calls until exec.
[[noreturn]] void exec_child(char *const *args) {
  // The server ignores SIGPIPE; the command gets the default back.
  signal(SIGPIPE, SIG_DFL);
  // A blocked-signal mask survives exec, so without this the command would start with whatever the
  // server had blocked.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Closes the leftover pipe or terminal descriptors and the server's own files. It has to follow
  // the dup2 calls in spawn(), which put the command's ends on 0 to 2.
  close_range(3, ~0u, 0);
  execvp(args[0], args);
  const char *msg = strerror(errno);
  (void)!write(2, args[0], strlen(args[0]));
  (void)!write(2, ": ", 2);
  (void)!write(2, msg, strlen(msg));
  (void)!write(2, "\n", 1);
  // _exit, unlike exit, neither flushes stdio buffers copied from the server nor runs its exit
  // handlers.
  _exit(127);
}

}  // namespace

bool spawn(const std::vector<std::string> &argv, bool tty, bool want_stdin,
           unsigned short rows, unsigned short cols, ChildFds *out,
           std::string *error) {
  if (argv.empty()) {
    *error = "no command given";
    return false;
  }
  // Built before fork so that the child allocates nothing. The pointers refer to the strings in
  // argv, and execvp needs the null at the end.
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);

  ChildFds fds;
  if (tty) {
    struct winsize ws = {};
    // Each dimension falls back by itself: rows 0 with cols 120 gives 24 x 120.
    ws.ws_row = rows != 0 ? rows : 24;
    ws.ws_col = cols != 0 ? cols : 80;
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
      *error = std::string("cannot open a terminal: ") + strerror(errno);
      return false;
    }
    pid_t pid = fork();
    if (pid < 0) {
      *error = std::string("fork: ") + strerror(errno);
      close(master);
      close(slave);
      return false;
    }
    if (pid == 0) {
      // Only a session leader can take a controlling terminal, so setsid comes before TIOCSCTTY.
      // It also makes the group id equal the pid, which kill(-pid) relies on.
      setsid();
      ioctl(slave, TIOCSCTTY, 0);
      dup2(slave, 0);
      dup2(slave, 1);
      dup2(slave, 2);
      exec_child(args.data());
    }
    close(slave);
    if (!set_parent_side(master)) {
      *error = std::string("fcntl: ") + strerror(errno);
      close(master);
      kill(-pid, SIGKILL);
      // The pid is handed out although the result is false: the child exists and still has to be
      // waited for.
      fds.pid = pid;
      *out = fds;
      return false;
    }
    fds.pid = pid;
    fds.terminal = master;
    *out = fds;
    return true;
  }

  int in[2] = {-1, -1}, o[2] = {-1, -1}, e[2] = {-1, -1};
  // Evaluation stops at the first failure, and pairs not yet opened stay -1, so the cleanup below
  // closes just what was opened.
  bool piped = pipe(o) == 0 && pipe(e) == 0 && (!want_stdin || pipe(in) == 0);
  if (!piped) {
    *error = std::string("pipe: ") + strerror(errno);
    for (int *p : {in, o, e}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
    return false;
  }
  pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("fork: ") + strerror(errno);
    for (int *p : {in, o, e}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
    return false;
  }
  if (pid == 0) {
    setsid();
    if (want_stdin) {
      dup2(in[0], 0);
    } else {
      int null = open("/dev/null", O_RDONLY);
      if (null >= 0) dup2(null, 0);
    }
    dup2(o[1], 1);
    dup2(e[1], 2);
    exec_child(args.data());
  }
  // The parent must drop the child's ends: while it held a write end itself, reading stdout or
  // stderr would never reach end of file.
  close_fd(in[0]);
  close_fd(o[1]);
  close_fd(e[1]);
  fds.pid = pid;
  fds.stdin_fd = in[1];
  fds.stdout_fd = o[0];
  fds.stderr_fd = e[0];
  for (int fd : {fds.stdin_fd, fds.stdout_fd, fds.stderr_fd}) {
    if (fd >= 0 && !set_parent_side(fd)) {
      *error = std::string("fcntl: ") + strerror(errno);
      close_fd(fds.stdin_fd);
      close_fd(fds.stdout_fd);
      close_fd(fds.stderr_fd);
      kill(-pid, SIGKILL);
      out->pid = pid;
      return false;
    }
  }
  *out = fds;
  return true;
}

void resize_terminal(int terminal, unsigned short rows, unsigned short cols) {
  if (terminal < 0 || rows == 0 || cols == 0) return;
  struct winsize ws = {};
  ws.ws_row = rows;
  ws.ws_col = cols;
  ioctl(terminal, TIOCSWINSZ, &ws);
}

int exit_code_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  // Death by SIGKILL (9) gives 137.
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return 1;
}

Reaper::Reaper(event_base *base) {
  event_ = evsignal_new(base, SIGCHLD, on_signal, this);
  if (event_ != nullptr && event_add(event_, nullptr) != 0) {
    event_free(event_);
    event_ = nullptr;
  }
}

Reaper::~Reaper() {
  if (event_ != nullptr) event_free(event_);
}

// done may run before this returns, if the child has already ended.
void Reaper::watch(pid_t pid, std::function<void(int)> done) {
  children_.emplace_back(pid, std::move(done));
  // The child may have ended before it was registered.
  reap();
}

void Reaper::forget(pid_t pid) {
  for (auto &[p, done] : children_) {
    // The entry stays without a callback, so reap() still collects the child.
    if (p == pid) done = nullptr;
  }
}

void Reaper::kill_all() {
  for (auto &[p, done] : children_) kill(-p, SIGKILL);
}

void Reaper::on_signal(evutil_socket_t, short, void *arg) {
  static_cast<Reaper *>(arg)->reap();
}

void Reaper::reap() {
  for (size_t i = 0; i < children_.size();) {
    int status = 0;
    // Several exits can merge into one SIGCHLD, so every registered pid is polled. Waiting by pid
    // leaves unregistered children alone.
    pid_t r = waitpid(children_[i].first, &status, WNOHANG);
    if (r == 0 || (r < 0 && errno == EINTR)) {
      ++i;
      continue;
    }
    // The entry is removed before the callback runs, so the callback may itself call watch() or
    // forget() and change the list.
    auto done = std::move(children_[i].second);
    children_.erase(children_.begin() + static_cast<ptrdiff_t>(i));
    if (done) done(r < 0 ? 0 : status);
  }
}

}  // namespace kube
