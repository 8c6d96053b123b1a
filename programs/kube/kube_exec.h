// SPDX-License-Identifier: MIT
// exec and attach over SPDY: the client opens one stream per channel, told
// apart by their streamtype header: "error" (always), "stdin", "stdout",
// "stderr" (as the request's query asked) and, with a terminal on the v3
// and v4 channel protocols, "resize".  Once every expected stream is there
// the command runs, its standard streams piped to the channels, and when it
// has ended and its output has left, the error stream carries the outcome:
// on v4 a Status document (exit code in a NonZeroExitCode cause), on older
// versions the error text alone, nothing for success.
#ifndef QUILEX_KUBE_EXEC_H
#define QUILEX_KUBE_EXEC_H

#include "kube_conn.h"

#include <event2/event.h>

#include <string>
#include <vector>

namespace kube {

struct ExecRequest {
  bool attach = false;
  std::vector<std::string> command;
  bool tty = false;
  bool want_stdin = false;
  bool want_stdout = false;
  bool want_stderr = false;
  bool protocol_v4 = true;  // Status documents on the error stream
  bool resize = true;       // a resize stream comes with a terminal
};

class ExecApp : public StreamApp {
 public:
  ExecApp(Connection *conn, ExecRequest req);
  ~ExecApp() override;

  bool on_channel(Channel &c) override;
  void on_data(Channel &c, const uint8_t *data, size_t len) override;
  void on_fin(Channel &c) override;
  void on_closed(Channel &c) override;
  void on_drained(Channel &c) override;
  void after_input() override;
  size_t inbound_buffered() const override;
  void abort() override;

 private:
  // One output of the command (stdout, stderr or the terminal) feeding a
  // channel.
  struct Source {
    ExecApp *app = nullptr;
    int fd = -1;
    event *ev = nullptr;
    Channel *channel = nullptr;
    bool done = false;
  };

  size_t expected_streams() const;
  void start();
  void fail(const std::string &message, const std::string &reason);
  void open_source(Source &s, int fd, Channel *c);
  void close_source(Source &s);
  void read_source(Source &s);
  void flush_stdin();
  void close_stdin();
  void apply_resize();
  void maybe_finish();
  void release();

  static void on_source(evutil_socket_t, short, void *arg);
  static void on_deadline(evutil_socket_t, short, void *arg);
  static void on_stdin_writable(evutil_socket_t, short, void *arg);

  Connection *conn_;
  ExecRequest req_;
  Channel *error_ = nullptr;
  Channel *stdin_ = nullptr;
  Channel *stdout_ = nullptr;
  Channel *stderr_ = nullptr;
  Channel *resize_ = nullptr;
  size_t streams_ = 0;
  event *deadline_ = nullptr;  // the client has this long to open its streams
  bool started_ = false;
  bool finished_ = false;

  pid_t pid_ = -1;
  bool exited_ = false;
  int wait_status_ = 0;
  Source out_, err_;
  int stdin_fd_ = -1;
  int terminal_ = -1;
  event *stdin_ev_ = nullptr;
  std::string stdin_buf_;   // client bytes not yet written to the command
  bool stdin_eof_ = false;
  std::string resize_buf_;  // partial resize JSON
  unsigned short rows_ = 0, cols_ = 0;
};

}  // namespace kube

#endif  // QUILEX_KUBE_EXEC_H
