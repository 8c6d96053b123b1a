// SPDX-License-Identifier: MIT
// Where quilex-get's bodies and headers go: a file written as FILE.part
// and renamed only when complete, or standard output; the response headers
// as HTTP/1.1 writes them, for -i, -I and -D.
#ifndef QUILEX_GET_OUTPUT_H
#define QUILEX_GET_OUTPUT_H

#include "get_request.h"

#include <cstddef>
#include <string>

namespace get {

// The stdio buffer of an output file, and of standard output when it is
// not a terminal: DATA arrives in pieces of a frame or less, and gathered
// it goes out in few large writes instead of one per 4 or 8 KiB.
constexpr size_t kOutputBuffer = 256 * 1024;

// Gives standard output its large buffer unless it is a terminal.  Call
// before anything is written to it.
void buffer_stdout();

// Opens r's file: FILE.part for a plain file (renamed when the body is
// complete, so that a failed or interrupted download never stands under
// its final name), the path itself for anything else (/dev/null, a pipe).
// r.append (a 206 to -C): the file is extended instead, and FILE moves to
// FILE.part first when the offset was FILE's size.
// false with *err set.
bool open_output(Request &r, std::string *err);

// Writes to r's file; false with *err set.
bool write_output(Request &r, const char *data, size_t len, std::string *err);

// Closes r's file.  complete: the body is whole, so FILE.part becomes FILE;
// otherwise an empty FILE.part is removed and a partial one kept (said in
// r.error).  A failure to close or rename fails r with exit status 23.
void close_output(Request &r, bool complete);

// Adds a frame's headers to r.resp_headers.  The library hands out a
// header with several values as several pairs of one name, adjacent; they
// are kept NUL-joined, the way SPDY carries them.
void add_headers(Request &r, char **nv);

// The reply's status line and headers as HTTP/1.1 writes them.
std::string header_text(const Request &r);

}  // namespace get

#endif  // QUILEX_GET_OUTPUT_H
