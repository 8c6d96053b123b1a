// SPDX-License-Identifier: MIT
// --report: one JSON object per line and request, for scripts and tests.
#ifndef QUILEX_GET_REPORT_H
#define QUILEX_GET_REPORT_H

#include "get_progress.h"

#include <cstdio>
#include <string>

namespace get {

// Writes every request's line to report and closes it.  Bytes that are not
// UTF-8 (a URL or header may hold any) are replaced, so that every line
// stays valid JSON.  false (after saying so) when it could not be written.
bool write_report(FILE *report, const std::string &path, const Requests &reqs);

}  // namespace get

#endif  // QUILEX_GET_REPORT_H
