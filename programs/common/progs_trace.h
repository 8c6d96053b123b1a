// SPDX-License-Identifier: MIT
// Frame tracing for -v: one line per frame sent or received (type, stream,
// flags, length) followed by its decoded fields and headers.
#ifndef QUILEX_PROGS_TRACE_H
#define QUILEX_PROGS_TRACE_H

#include <quilex/quilex.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace progs {

class Tracer {
 public:
  // Lines go to out, each prefixed with the time since construction and,
  // when tag is not null, the tag (e.g. a connection's peer address).
  explicit Tracer(FILE *out, std::string tag = std::string());

  // dir is "send" or "recv"; a note is appended in brackets when not null.
  void control(const char *dir, int type, const quilex_frame *frame,
               const char *note = nullptr);
  void data(const char *dir, uint8_t flags, int32_t stream_id, int32_t length);
  void raw_control(const char *dir, const uint8_t *head, size_t headlen,
                   size_t payloadlen, const char *note);
  void note(const char *fmt, ...) __attribute__((format(printf, 2, 3)));

 private:
  void prefix();

  FILE *out_;
  std::string tag_;
  double start_;
};

}  // namespace progs

#endif  // QUILEX_PROGS_TRACE_H
