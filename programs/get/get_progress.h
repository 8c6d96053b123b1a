// SPDX-License-Identifier: MIT
// What quilex-get tells the person watching, on standard error: a status
// line per finished request, the progress bar while bodies arrive (when
// standard error is a terminal), and the summary at the end.
#ifndef QUILEX_GET_PROGRESS_H
#define QUILEX_GET_PROGRESS_H

#include "get_request.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace get {

class Progress {
 public:
  explicit Progress(const Requests &reqs) : reqs_(reqs) {}
  void set_shown(bool on) { shown_ = on; }
  void set_start(double t) { start_ = t; }
  double start() const { return start_; }
  // Redraws the bar, at most ten times a second unless forced.
  void draw(bool force, size_t finished);
  // Removes the bar, so that a line can be printed in its place.
  void clear();
  // Leaves the bar's last state on its own line (after Ctrl-C) and draws no
  // more.
  void stop(size_t finished);
  // The line of a finished request; the bar is drawn again below it.
  void status_line(const Request &r, size_t finished);
  // "quilex-get: N requests, N ok, N failed; BYTES in S (RATE/s) over VIA".
  void summary(bool interrupted, const std::string &via) const;

 private:
  const Requests &reqs_;
  bool shown_ = false;
  bool bar_ = false;  // a bar is on the screen
  double start_ = 0;
  double last_draw_ = 0;
};

}  // namespace get

#endif  // QUILEX_GET_PROGRESS_H
