// SPDX-License-Identifier: MIT
#include "get_progress.h"

#include "get_options.h"
#include "progs_util.h"

#include <algorithm>
#include <cstdio>

namespace get {

// Draws a one-line progress bar on standard error and prints the lines around it, with figures
// read from the shared request list. bar_ says whether a bar is on the screen, shown_ whether one
// may be drawn. A status line clears the bar, prints itself and forces a redraw. Rates and total
// time are measured from start_, so it has to be set before drawing.
void Progress::clear() {
  if (bar_) {
    fputs("\r\033[K", stderr);
    bar_ = false;
  }
}

void Progress::stop(size_t finished) {
  if (bar_) {
    draw(true, finished);
    fputc('\n', stderr);
    bar_ = false;
  }
  // From here draw returns at once, even when status_line forces it.
  shown_ = false;
}

void Progress::status_line(const Request &r, size_t finished) {
  clear();
  double secs = r.end - r.start;
  std::string size = progs::human_bytes(static_cast<double>(r.body_bytes));
  // body_bytes counts decoded output, raw_bytes what arrived, so both sizes are shown for a
  // decoded body.
  if (r.decoder.active()) {
    size += " (" + progs::human_bytes(static_cast<double>(r.raw_bytes)) + " compressed)";
  }
  if (!r.failed) {
    fprintf(stderr, "%-7s %s %s  %s  %.3f s\n", r.status_line.c_str(), r.method.c_str(),
            r.url.c_str(), size.c_str(), secs);
  } else if (r.code == kExitHttpError) {
    // An error status: the same line as a success, marked as failed.
    fprintf(stderr, "%-7s %s %s  %s  %.3f s  FAILED%s\n", r.status_line.c_str(),
            r.method.c_str(), r.url.c_str(), size.c_str(), secs,
            r.discard ? " (not saved)" : "");
  } else {
    fprintf(stderr, "FAILED  %s %s: %s\n", r.method.c_str(), r.url.c_str(), r.error.c_str());
  }
  draw(true, finished);
}

void Progress::draw(bool force, size_t finished) {
  if (!shown_ || finished == reqs_.size()) return;
  double now = progs::now_seconds();
  if (!force && now - last_draw_ < 0.1) return;
  last_draw_ = now;
  uint64_t got = 0, total = 0;
  bool known = true;
  for (const auto &r : reqs_) {
    // Raw bytes are summed because content-length measures the body before decoding.
    got += r->raw_bytes;
    if (r->reply && r->content_length >= 0) {
      total += static_cast<uint64_t>(r->content_length);
    } else if (!r->done) {
      // One unfinished request without a known length makes the total meaningless, so only bytes
      // and rate are shown. A finished one without a length adds to got but not to total, hence
      // the cap at 1.0 below.
      known = false;
    }
  }
  double rate = now > start_ ? static_cast<double>(got) / (now - start_) : 0;
  char line[256];
  if (known && total > 0) {
    double frac = std::min(1.0, static_cast<double>(got) / static_cast<double>(total));
    const int width = 30;
    // With 50 of 200 bytes, frac is 0.25 and fill is 7: seven '=', one '>' and 22 spaces. A full
    // bar has no '>'.
    int fill = static_cast<int>(frac * width);
    std::string bar(static_cast<size_t>(fill), '=');
    if (fill < width) bar += '>';
    bar.resize(width, ' ');
    snprintf(line, sizeof line, "[%s] %3d%%  %s / %s  %zu/%zu done  %s/s", bar.c_str(),
             static_cast<int>(frac * 100), progs::human_bytes(static_cast<double>(got)).c_str(),
             progs::human_bytes(static_cast<double>(total)).c_str(), finished, reqs_.size(),
             progs::human_bytes(rate).c_str());
  } else {
    snprintf(line, sizeof line, "%s  %zu/%zu done  %s/s",
             progs::human_bytes(static_cast<double>(got)).c_str(), finished, reqs_.size(),
             progs::human_bytes(rate).c_str());
  }
  // The carriage return overwrites the old bar, and the escape erases what a longer one left
  // behind.
  fprintf(stderr, "\r%s\033[K", line);
  fflush(stderr);
  bar_ = true;
}

void Progress::summary(bool interrupted, const std::string &via) const {
  size_t failed = 0;
  uint64_t bytes = 0;
  for (const auto &r : reqs_) {
    if (r->failed) ++failed;
    // Decoded bytes are counted here, so for compressed bodies this rate can differ from the
    // bar's.
    bytes += r->body_bytes;
  }
  double secs = progs::now_seconds() - start_;
  fprintf(stderr,
          "quilex-get: %s%zu request%s, %zu ok, %zu failed; %s in %.3f s (%s/s) over %s\n",
          interrupted ? "interrupted; " : "", reqs_.size(), reqs_.size() == 1 ? "" : "s",
          reqs_.size() - failed, failed, progs::human_bytes(static_cast<double>(bytes)).c_str(),
          secs, progs::human_bytes(secs > 0 ? static_cast<double>(bytes) / secs : 0).c_str(),
          via.c_str());
}

}  // namespace get
