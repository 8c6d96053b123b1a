// SPDX-License-Identifier: MIT
// -w/--write-out (curl's tool_writeout): a format printed after each
// request with %{variable}s replaced by what the request measured.
#ifndef QUILEX_GET_WRITEOUT_H
#define QUILEX_GET_WRITEOUT_H

#include "get_request.h"

#include <string>

namespace get {

// The format for one request.  run_start: when the run began (times are
// counted from it, as curl counts a transfer's from its start).  \n, \r,
// \t and \\ are escapes and %% is a '%', as in curl; an unknown variable
// gives nothing and, once, a warning on stderr.
std::string write_out(const std::string &format, const Request &r, double run_start);

}  // namespace get

#endif  // QUILEX_GET_WRITEOUT_H
