// SPDX-License-Identifier: MIT
// The request body of -d: literal data, @FILE, - or @- for standard input,
// several joined with '&' as curl does.  A single regular file is sent
// from the file itself, read in place as the windows allow.
#ifndef QUILEX_GET_BODY_H
#define QUILEX_GET_BODY_H

#include "get_options.h"
#include "get_request.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace get {

// Loads the parts into *body; false (after saying why) when a file or
// standard input could not be read.
bool load_body(const std::vector<DataPart> &parts, Body *body);

// Up to length bytes of body from offset into buf: the count, or -1 when
// the file could not be read.
ssize_t read_body(const Body &body, off_t offset, uint8_t *buf, size_t length);

}  // namespace get

#endif  // QUILEX_GET_BODY_H
