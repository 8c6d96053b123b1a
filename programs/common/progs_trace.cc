// SPDX-License-Identifier: MIT
#include "progs_trace.h"

#include "progs_util.h"

#include <cstdarg>

namespace progs {

// Writes a timestamped text log of SPDY frames to a FILE stream that the caller supplies and that
// is not closed here. Each public call builds one entry: prefix() first, then the description and
// a newline, then a flush, so that buffering does not hold an entry back. control() reads an
// already decoded frame, while raw_control() works from the frame's header bytes. Times count from
// the moment of construction, on the monotonic clock of now_seconds().
Tracer::Tracer(FILE *out, std::string tag)
    : out_(out), tag_(std::move(tag)), start_(now_seconds()) {}

// Leaves the line open, so the caller must finish it with a newline. At 1.5 seconds with an empty
// tag it prints "[   1.500] ".
void Tracer::prefix() {
  fprintf(out_, "[%8.3f] ", now_seconds() - start_);
  if (!tag_.empty()) fprintf(out_, "%s ", tag_.c_str());
}

// Reads names at even indexes and values at odd ones. A null in either place ends the walk, so a
// name without a value is not printed.
static void print_nv(FILE *out, char **nv) {
  if (nv == nullptr) return;
  for (size_t i = 0; nv[i] != nullptr && nv[i + 1] != nullptr; i += 2) {
    // Several values of one name travel NUL-joined; show each on its own.
    const char *v = nv[i + 1];
    fprintf(out, "           %s: %s\n", nv[i], v);
  }
}

// The stream a control frame belongs to, or 0 for connection frames.
static int32_t stream_of(int type, const quilex_frame *f) {
  switch (type) {
    case QUILEX_SYN_STREAM: return f->syn_stream.stream_id;
    case QUILEX_SYN_REPLY: return f->syn_reply.stream_id;
    case QUILEX_HEADERS: return f->headers.stream_id;
    case QUILEX_RST_STREAM: return f->rst_stream.stream_id;
    case QUILEX_WINDOW_UPDATE: return f->window_update.stream_id;
    default: return 0;
  }
}

// type decides which member of f is read, so it must agree with what the frame really holds. The
// shared header is read for all types.
void Tracer::control(const char *dir, int type, const quilex_frame *f,
                     const char *note) {
  prefix();
  const quilex_control_header &hd = f->common.hd;
  fprintf(out_, "%s %s stream=%d flags=0x%02x length=%d", dir,
          frame_type_name(type), stream_of(type, f), hd.flags, hd.length);
  switch (type) {
    case QUILEX_SYN_STREAM:
      fprintf(out_, " assoc=%d pri=%u", f->syn_stream.assoc_stream_id,
              f->syn_stream.pri);
      break;
    case QUILEX_RST_STREAM:
      fprintf(out_, " status=%u(%s)", f->rst_stream.status_code,
              rst_status_name(f->rst_stream.status_code));
      break;
    case QUILEX_SETTINGS:
      fprintf(out_, " niv=%zu", f->settings.niv);
      break;
    case QUILEX_PING:
      fprintf(out_, " unique_id=%u", f->ping.unique_id);
      break;
    case QUILEX_GOAWAY:
      fprintf(out_, " last_good_stream_id=%d status=%u(%s)",
              f->goaway.last_good_stream_id, f->goaway.status_code,
              goaway_status_name(f->goaway.status_code));
      break;
    case QUILEX_WINDOW_UPDATE:
      fprintf(out_, " delta=%d", f->window_update.delta_window_size);
      break;
    case QUILEX_CREDENTIAL:
      fprintf(out_, " slot=%u certs=%zu", f->credential.slot,
              f->credential.ncerts);
      break;
    default:
      break;
  }
  if (note != nullptr) fprintf(out_, " [%s]", note);
  fputc('\n', out_);
  // The second pass over type prints the indented lines, which have to wait until the summary line
  // has its note and newline.
  switch (type) {
    case QUILEX_SYN_STREAM: print_nv(out_, f->syn_stream.nv); break;
    case QUILEX_SYN_REPLY: print_nv(out_, f->syn_reply.nv); break;
    case QUILEX_HEADERS: print_nv(out_, f->headers.nv); break;
    case QUILEX_SETTINGS:
      for (size_t i = 0; i < f->settings.niv; ++i) {
        const quilex_settings_entry &e = f->settings.iv[i];
        fprintf(out_, "           %s(%d)=%u flags=0x%02x\n",
                settings_id_name(e.settings_id), e.settings_id, e.value,
                e.flags);
      }
      break;
    default:
      break;
  }
  fflush(out_);
}

void Tracer::data(const char *dir, uint8_t flags, int32_t stream_id,
                  int32_t length) {
  prefix();
  fprintf(out_, "%s DATA stream=%d flags=0x%02x length=%d%s\n", dir, stream_id,
          flags, length, (flags & QUILEX_FLAG_FIN) ? " FIN" : "");
  fflush(out_);
}

void Tracer::raw_control(const char *dir, const uint8_t *head, size_t headlen,
                         size_t payloadlen, const char *note) {
  prefix();
  fprintf(out_, "%s control frame", dir);
  if (headlen >= 8) {
    // The top bit of the first byte marks a control frame and is masked off. Bytes 80 03 00 01
    // give version 3, type 1.
    unsigned version = ((head[0] & 0x7fu) << 8) | head[1];
    unsigned type = (static_cast<unsigned>(head[2]) << 8) | head[3];
    fprintf(out_, " version=%u type=%u flags=0x%02x", version, type, head[4]);
  }
  fprintf(out_, " length=%zu [%s]\n", payloadlen, note);
  fflush(out_);
}

// The newline is added here, so fmt should not end with one.
void Tracer::note(const char *fmt, ...) {
  prefix();
  va_list ap;
  va_start(ap, fmt);
  vfprintf(out_, fmt, ap);
  va_end(ap);
  fputc('\n', out_);
  fflush(out_);
}

}  // namespace progs
