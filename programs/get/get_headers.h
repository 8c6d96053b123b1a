// SPDX-License-Identifier: MIT
// What a quilex-get request sends: its headers in SPDY's form (":method",
// ":path", ...), and the same written as an HTTP/1.1 request head.
#ifndef QUILEX_GET_HEADERS_H
#define QUILEX_GET_HEADERS_H

#include "get_options.h"
#include "get_request.h"
#include "progs_util.h"

#include <string>

namespace get {

// The request's headers.  cookie: the cookie header's value (empty: none);
// body_size: the length of -d's body, sent when r.send_body.  A header -H
// gives once replaces the default of that name; given again, it adds values.
progs::HeaderList request_headers(const Request &r, const Options &o, const std::string &cookie,
                                  long long body_size);

// The HTTP/1.1 request line, host and fields of h, up to the blank line
// that ends the head; *method and *path are those of the request line.
std::string http1_request_head(progs::HeaderList &h, std::string *method, std::string *path);

}  // namespace get

#endif  // QUILEX_GET_HEADERS_H
