// SPDX-License-Identifier: MIT
// Which SPDY version a client speaks over plain TCP, from its first frames.
//
// Over TLS, ALPN or NPN names the version.  Over plain TCP the first
// control frame carries its framing version: 2 is SPDY/2.  SPDY/3 and
// SPDY/3.1 share framing version 3, and what tells them apart is the
// connection window, which only SPDY/3.1 has: a client that widens it with
// a WINDOW_UPDATE for stream 0 among its first frames speaks SPDY/3.1.
// The frames the client sends before its first stream-level frame
// (SYN_STREAM, DATA, a stream's HEADERS, RST_STREAM or WINDOW_UPDATE), and
// those that arrived together with it, are read; without that
// WINDOW_UPDATE among them the client is served SPDY/3.  Either way the
// answer is known before the server sends any stream-level frame of its
// own.
#ifndef QUILEX_SERVER_SPDY_DETECT_H
#define QUILEX_SERVER_SPDY_DETECT_H

#include <cstddef>
#include <cstdint>

namespace qserver {

enum class SpdyGuess {
  kUndecided,  // more frames needed
  kSpdy2,
  kSpdy3,
  kSpdy31,
  kOther,      // a framing version this server does not speak
};

// Bytes of first frames read at most; past them the client is SPDY/3.
constexpr size_t kSpdyGuessBytes = 65536;

// data: everything the client has sent so far, starting with a control
// frame.  A control frame not yet whole at the end waits for more bytes.
SpdyGuess guess_spdy_version(const uint8_t *data, size_t len);

}  // namespace qserver

#endif  // QUILEX_SERVER_SPDY_DETECT_H
