// SPDX-License-Identifier: MIT
// What quilex-get does with the answers to its requests (curl's header and
// write callbacks): the reply's head decides what the body is for (a
// redirect, a transient status, -f, a range, decoding, where it goes); the
// body is decoded, digested and written, standard output in URL order; the
// stream window hears of what was written.  The transfer hands the answers
// over and is told through ReplyLink when one must fail.
#ifndef QUILEX_GET_REPLY_H
#define QUILEX_GET_REPLY_H

#include "get_cookies.h"
#include "get_options.h"
#include "get_progress.h"
#include "get_request.h"
#include "progs_window.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace get {

// The transfer, as the replies need it.
class ReplyLink {
 public:
  virtual ~ReplyLink() = default;
  // Marks a running request as failed and resets its stream with
  // rst_status; it finishes when the stream closes.
  virtual void fail(Request &r, int code, const std::string &error, uint32_t rst_status) = 0;
  // n bytes of r's body are used: the server may send as many more.
  virtual void acknowledge(Request &r, size_t n) = 0;
  // The receive windows of the session (null without one).
  virtual progs::ReceiveWindows *windows() = 0;
  // Some body arrived (for the progress bar).
  virtual void body_arrived() = 0;
  // Standard output moved on to a later request (on SPDY/2 its request
  // may have been waiting for that).
  virtual void stdout_moved() = 0;
};

class Replies {
 public:
  Replies(const Options &o, const Requests &reqs, const Progress &progress, ReplyLink *link)
      : opts_(o), reqs_(reqs), progress_(progress), link_(link) {}
  // The jar that set-cookie fields go to (null: cookies are off).
  void set_cookies(CookieJar *jar) { jar_ = jar; }
  // -D's file (null: none).
  void set_dump(FILE *dump) { dump_ = dump; }
  // --report: every body's SHA-256 is taken.
  void set_digest(bool on) { digest_ = on; }
  // The earliest request that writes to standard output and is not done.
  size_t stdout_head() const { return stdout_head_; }
  // A body for standard output behind one redirected elsewhere cannot wait
  // for it in its stream window (the connection would never finish): from
  // now on such bodies are held in memory instead.
  void hold_in_memory() { hold_in_memory_ = true; }
  bool holding_in_memory() const { return hold_in_memory_; }

  // A reply's head (SPDY's SYN_REPLY, or HTTP/1.1's status line and fields
  // put the same way).
  void on_reply(Request &r, char **nv);
  // A HEADERS frame of the reply.
  void on_headers(Request &r, char **nv);
  // A piece of the body; flags: its DATA frame's.
  void on_body(Request &r, uint8_t flags, std::span<const uint8_t> data);
  // r has finished: its digest, its file closed (renamed when complete),
  // -w's text, and standard output moved on.
  void complete(Request &r);
  // Writes what standard output holds for the requests whose turn it is.
  void advance_stdout();
  // Another try or a redirect starts r over: the reply and output of this
  // one are dropped.
  static void reset(Request &r);

 private:
  void take_cookies(Request &r, char **nv);
  void emit(Request &r, const uint8_t *data, size_t len);
  void write_out(Request &r, const char *data, size_t len);
  void print_write_out(Request &r);
  void fail(Request &r, int code, const std::string &error) {
    link_->fail(r, code, error, QUILEX_CANCEL);
  }

  const Options &opts_;
  const Requests &reqs_;
  const Progress &progress_;
  ReplyLink *link_;
  CookieJar *jar_ = nullptr;
  FILE *dump_ = nullptr;
  bool digest_ = false;
  size_t stdout_head_ = 0;
  bool hold_in_memory_ = false;
};

}  // namespace get

#endif  // QUILEX_GET_REPLY_H
