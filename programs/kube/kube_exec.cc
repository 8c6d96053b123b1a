// SPDX-License-Identifier: MIT
#include "kube_exec.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <unistd.h>

namespace kube {
namespace {

// Runs a command for the client and moves its bytes between channels and file descriptors on the
// event loop. Channels are collected until started_ is set and start() spawns the command;
// finished_ follows once the exit and the end of both outputs have been seen. Output goes from
// read_source() to Connection::write, while input waits in stdin_buf_ until flush_stdin() can
// write it. Channel pointers are borrowed and on_closed() clears them, so they are tested again
// after a write. With a terminal, one descriptor serves input and output, and terminal_ marks it
// as shared.
constexpr size_t kReadPiece = 64 * 1024;
// Reads per readiness event, so that one busy command cannot hold the loop.
constexpr int kReadsPerEvent = 4;
constexpr size_t kMaxResizeBuffer = 4096;
// As the kubelet: the client opens all its streams within this time or the
// request fails.
constexpr int kStreamCreationSeconds = 30;

}  // namespace

ExecApp::ExecApp(Connection *conn, ExecRequest req) : conn_(conn), req_(std::move(req)) {
  out_.app = this;
  err_.app = this;
  deadline_ = evtimer_new(conn_->base(), on_deadline, this);
  struct timeval tv = {kStreamCreationSeconds, 0};
  if (deadline_ != nullptr) evtimer_add(deadline_, &tv);
}

ExecApp::~ExecApp() {
  release();
  if (deadline_ != nullptr) event_free(deadline_);
}

void ExecApp::on_deadline(evutil_socket_t, short, void *arg) {
  auto *self = static_cast<ExecApp *>(arg);
  if (self->started_) return;
  // This also closes the collecting phase: on_channel() refuses later streams and after_input() no
  // longer starts the command.
  self->started_ = true;
  self->fail("timed out waiting for the client to create its streams", "Timeout");
}

size_t ExecApp::expected_streams() const {
  // The leading 1 is the error stream. A request for stdin, stdout and a terminal with resize
  // waits for 1 + 1 + 1 + 0 + 1 = 4 streams.
  return 1 + (req_.want_stdin ? 1 : 0) + (req_.want_stdout ? 1 : 0) +
         (req_.want_stderr ? 1 : 0) + (req_.tty && req_.resize ? 1 : 0);
}

bool ExecApp::on_channel(Channel &c) {
  if (started_) return false;
  Channel **slot = nullptr;
  if (c.type == "error") {
    slot = &error_;
  } else if (c.type == "stdin" && req_.want_stdin) {
    slot = &stdin_;
  } else if (c.type == "stdout" && req_.want_stdout) {
    slot = &stdout_;
  } else if (c.type == "stderr" && req_.want_stderr) {
    slot = &stderr_;
  } else if (c.type == "resize" && req_.tty && req_.resize) {
    slot = &resize_;
  }
  // A type the request did not ask for has no slot, and a repeated type finds its slot taken.
  // Refusing both keeps streams_ a count of distinct types, comparable with expected_streams().
  if (slot == nullptr || *slot != nullptr) return false;
  *slot = &c;
  // Input channels are accepted as carrying output too, which keeps our side open until
  // maybe_finish() or fail() ends it.
  conn_->accept(c, true);
  ++streams_;
  return true;
}

void ExecApp::after_input() {
  if (!started_ && streams_ == expected_streams()) {
    started_ = true;
    if (deadline_ != nullptr) evtimer_del(deadline_);
    start();
  }
}

void ExecApp::start() {
  const ServerConfig &cfg = conn_->config();
  if (!cfg.allow_exec) {
    fail(std::string(req_.attach ? "attach" : "exec") +
             " is disabled on this server (start it with --allow-exec)",
         "Forbidden");
    return;
  }
  ChildFds fds;
  std::string error;
  if (!spawn(req_.command, req_.tty, req_.want_stdin, rows_, cols_, &fds, &error)) {
    // A child can exist even though spawn failed. It is left to the reaper without a callback, and
    // pid_ stays -1.
    if (fds.pid > 0) conn_->reaper()->watch(fds.pid, nullptr);
    fail("cannot start the command: " + error, "InternalError");
    return;
  }
  pid_ = fds.pid;
  // The callback captures this, so release() has the reaper forget the pid before the object goes
  // away.
  conn_->reaper()->watch(pid_, [this](int status) {
    exited_ = true;
    wait_status_ = status;
    maybe_finish();
  });
  if (fds.terminal >= 0) {
    // Set before open_source(), whose failure path enters close_source() and must recognise the
    // shared descriptor.
    terminal_ = fds.terminal;
    stdin_fd_ = req_.want_stdin ? terminal_ : -1;
    open_source(out_, terminal_, stdout_);
    // The terminal carries both outputs; without this, maybe_finish() would wait for a second
    // source that was not opened.
    err_.done = true;
  } else {
    stdin_fd_ = fds.stdin_fd;
    open_source(out_, fds.stdout_fd, stdout_);
    open_source(err_, fds.stderr_fd, stderr_);
  }
  if (stdin_fd_ >= 0) {
    stdin_ev_ = event_new(conn_->base(), stdin_fd_, EV_WRITE, on_stdin_writable, this);
    // Stdin bytes and a FIN may have come before the command ran; they were kept and are handled
    // now.
    flush_stdin();
  }
  // An exit reported before the sources were opened found them not done. Had they then failed to
  // open, no read would lead back to maybe_finish().
  if (exited_) maybe_finish();
}

void ExecApp::open_source(Source &s, int fd, Channel *c) {
  s.fd = fd;
  s.channel = c;
  s.done = false;
  s.ev = event_new(conn_->base(), fd, EV_READ | EV_PERSIST, on_source, &s);
  // A source that cannot be watched counts as ended, so the outcome does not wait for it.
  if (s.ev == nullptr || event_add(s.ev, nullptr) != 0) close_source(s);
}

void ExecApp::close_source(Source &s) {
  if (s.ev != nullptr) {
    event_free(s.ev);
    s.ev = nullptr;
  }
  // The terminal is shared with stdin; it is closed with the last user.
  if (s.fd >= 0 && s.fd != terminal_) close(s.fd);
  s.fd = -1;
  s.done = true;
}

void ExecApp::on_source(evutil_socket_t, short, void *arg) {
  auto *s = static_cast<Source *>(arg);
  s->app->read_source(*s);
}

void ExecApp::read_source(Source &s) {
  char buf[kReadPiece];
  for (int i = 0; i < kReadsPerEvent && s.fd >= 0; ++i) {
    ssize_t n = read(s.fd, buf, sizeof buf);
    if (n > 0) {
      if (s.channel != nullptr) {
        conn_->write(*s.channel, buf, static_cast<size_t>(n));
        // The limit is checked after queueing, so the buffer can pass max_buffer by up to one 64
        // KiB piece.
        if (s.channel != nullptr && conn_->out_full(*s.channel)) {
          // Resumed by on_drained once the client has taken some.
          event_del(s.ev);
          return;
        }
      }
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    // End of output (a terminal reports EIO once its last holder is gone).
    close_source(s);
    maybe_finish();
    return;
  }
}

void ExecApp::on_drained(Channel &c) {
  for (Source *s : {&out_, &err_}) {
    if (s->channel == &c && s->ev != nullptr) event_add(s->ev, nullptr);
  }
}

void ExecApp::on_data(Channel &c, const uint8_t *data, size_t len) {
  if (&c == stdin_) {
    if (exited_ || finished_) return;
    stdin_buf_.append(reinterpret_cast<const char *>(data), len);
    flush_stdin();
  } else if (&c == resize_) {
    // Bounds an object whose closing brace does not come: the partial text and the new piece are
    // both dropped.
    if (resize_buf_.size() + len > kMaxResizeBuffer) {
      resize_buf_.clear();
      return;
    }
    resize_buf_.append(reinterpret_cast<const char *>(data), len);
    apply_resize();
  }
}

// The resize stream carries JSON objects one after another
// ({"Width":80,"Height":24}); each complete one sets the terminal size.
void ExecApp::apply_resize() {
  // With {"Width":80,"Height":24}{"Wid buffered, the first brace pair sets 80 columns and 24 rows,
  // its 24 bytes are erased, and the 5 left wait for more data.
  size_t start = resize_buf_.find('{');
  while (start != std::string::npos) {
    size_t end = resize_buf_.find('}', start);
    if (end == std::string::npos) break;
    // Exceptions are turned off: malformed text gives a discarded value, which fails is_object()
    // and is skipped.
    auto j = nlohmann::json::parse(resize_buf_.begin() + static_cast<ptrdiff_t>(start),
                                   resize_buf_.begin() + static_cast<ptrdiff_t>(end) + 1, nullptr,
                                   false);
    if (j.is_object()) {
      auto dim = [&j](const char *key) -> unsigned short {
        auto it = j.find(key);
        if (it == j.end() || !it->is_number_unsigned()) return 0;
        auto v = it->get<uint64_t>();
        // A width of 70000 becomes 0 instead of wrapping to 4464, and a size with a zero side is
        // ignored below.
        return v > 65535 ? 0 : static_cast<unsigned short>(v);
      };
      unsigned short w = dim("Width"), h = dim("Height");
      if (w != 0 && h != 0) {
        // Remembered as well as applied, because a size that arrives before the command starts is
        // handed to spawn() by start().
        cols_ = w;
        rows_ = h;
        resize_terminal(terminal_, rows_, cols_);
      }
    }
    resize_buf_.erase(0, end + 1);
    start = resize_buf_.find('{');
  }
  if (start == std::string::npos) resize_buf_.clear();
}

void ExecApp::flush_stdin() {
  if (stdin_fd_ < 0) return;
  while (!stdin_buf_.empty()) {
    ssize_t n = ::write(stdin_fd_, stdin_buf_.data(), stdin_buf_.size());
    if (n > 0) {
      stdin_buf_.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      // The event is not persistent, so it is added again for each wait.
      if (stdin_ev_ != nullptr) event_add(stdin_ev_, nullptr);
      return;
    }
    // The command stopped reading (EPIPE): what is left is dropped.
    stdin_buf_.clear();
    close_stdin();
    break;
  }
  // Closing the pipe is how the command sees end of input. A terminal stays open, since output is
  // still read from it.
  if (stdin_eof_ && terminal_ < 0) close_stdin();
  // Reached with the buffer empty; a write that would block returns above and leaves a paused
  // connection paused.
  conn_->input_drained();
}

void ExecApp::close_stdin() {
  if (stdin_ev_ != nullptr) {
    event_free(stdin_ev_);
    stdin_ev_ = nullptr;
  }
  if (stdin_fd_ >= 0 && stdin_fd_ != terminal_) close(stdin_fd_);
  stdin_fd_ = -1;
}

void ExecApp::on_stdin_writable(evutil_socket_t, short, void *arg) {
  static_cast<ExecApp *>(arg)->flush_stdin();
}

void ExecApp::on_fin(Channel &c) {
  if (&c == stdin_) {
    stdin_eof_ = true;
    flush_stdin();
  }
}

void ExecApp::on_closed(Channel &c) {
  for (Channel **slot : {&error_, &stdin_, &stdout_, &stderr_, &resize_}) {
    if (*slot == &c) *slot = nullptr;
  }
  for (Source *s : {&out_, &err_}) {
    if (s->channel == &c) {
      s->channel = nullptr;
      // Nobody reads this output any more, but the command must not block
      // on it: keep draining.
      if (s->ev != nullptr) event_add(s->ev, nullptr);
    }
  }
}

size_t ExecApp::inbound_buffered() const { return stdin_buf_.size(); }

void ExecApp::maybe_finish() {
  // The exit and the ends of output come in no fixed order, so each calls here and the last one
  // passes. A background process holding stdout open delays the outcome.
  if (finished_ || !started_ || !exited_ || !out_.done || !err_.done) return;
  finished_ = true;
  const int code = exit_code_of(wait_status_);
  // The child has been reaped and its number may be reused, so release() must not signal it.
  pid_ = -1;
  // Must precede the reset of terminal_, or close_stdin() would take the shared descriptor for its
  // own and it would be closed twice.
  close_stdin();
  if (terminal_ >= 0) {
    close(terminal_);
    terminal_ = -1;
  }
  for (Channel *c : {stdout_, stderr_, stdin_, resize_}) {
    if (c != nullptr) conn_->finish(*c);
  }
  if (error_ != nullptr) {
    const std::string message =
        "command terminated with non-zero exit code: exit status " + std::to_string(code);
    // For exit code 3, v4 gets a failure document with cause 3, older versions the text ending in
    // "exit status 3".
    if (req_.protocol_v4) {
      conn_->write(*error_, code == 0 ? status_document(true, "", "", 0)
                                      : status_document(false, message, "NonZeroExitCode", 0,
                                                        code));
    } else if (code != 0) {
      conn_->write(*error_, message);
    }
    if (error_ != nullptr) conn_->finish(*error_);
  }
}

void ExecApp::fail(const std::string &message, const std::string &reason) {
  // Set first, so that a later exit or end of output cannot report a second outcome.
  finished_ = true;
  for (Channel *c : {stdout_, stderr_, stdin_, resize_}) {
    if (c != nullptr) conn_->finish(*c);
  }
  if (error_ != nullptr) {
    conn_->write(*error_, req_.protocol_v4 ? status_document(false, message, reason, 0) : message);
    if (error_ != nullptr) conn_->finish(*error_);
  }
}

void ExecApp::abort() {
  release();
  error_ = stdin_ = stdout_ = stderr_ = resize_ = nullptr;
  finished_ = true;
}

void ExecApp::release() {
  if (pid_ > 0) {
    // The client is gone: the command and everything it started go too.
    kill(-pid_, SIGKILL);
    conn_->reaper()->forget(pid_);
    pid_ = -1;
  }
  // Sources and stdin are closed while terminal_ still holds its value, so they skip the shared
  // descriptor and it is closed once, below.
  close_source(out_);
  close_source(err_);
  out_.done = err_.done = true;
  close_stdin();
  if (terminal_ >= 0) {
    close(terminal_);
    terminal_ = -1;
  }
}

}  // namespace kube
