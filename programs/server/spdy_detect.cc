// SPDX-License-Identifier: MIT
#include "spdy_detect.h"

namespace qserver {
namespace {

// Walks the frames buffered so far and keeps no state between calls, so each call starts again at
// byte 0 and needs the whole input. The first two bytes settle SPDY/2 or a foreign version; for
// framing version 3 the walk looks for a WINDOW_UPDATE on stream 0.
constexpr uint16_t kSynStream = 1, kSynReply = 2, kRstStream = 3, kHeaders = 8,
                   kWindowUpdate = 9;

uint32_t be24(const uint8_t *p) { return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]; }
uint32_t be31(const uint8_t *p) {
  return ((uint32_t{p[0]} & 0x7f) << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

SpdyGuess guess_spdy_version(const uint8_t *data, size_t len) {
  if (len < 2) return SpdyGuess::kUndecided;
  // The top bit marks a control frame and is masked off: 0x80 0x03 gives 3.
  uint16_t version = static_cast<uint16_t>(((data[0] & 0x7f) << 8) | data[1]);
  if (version == 2) return SpdyGuess::kSpdy2;
  if (version != 3) return SpdyGuess::kOther;
  bool stream_frame = false;
  size_t off = 0;
  // Only whole frames are stepped over, so off never passes len and the unsigned subtraction
  // cannot wrap.
  while (len - off >= 8) {
    const uint8_t *f = data + off;
    size_t length = be24(f + 5);
    if (len - off - 8 < length) break;  // not whole yet
    if ((f[0] & 0x80) == 0) {
      stream_frame = true;  // DATA
    } else {
      uint16_t type = static_cast<uint16_t>((f[2] << 8) | f[3]);
      if (type == kWindowUpdate && length >= 8) {
        if (be31(f + 8) == 0) return SpdyGuess::kSpdy31;
        // Noted rather than returned, because a stream 0 update later in the same bytes still
        // decides for SPDY/3.1.
        stream_frame = true;
      } else if (type == kSynStream || type == kSynReply || type == kRstStream ||
                 type == kHeaders) {
        stream_frame = true;
      }
    }
    off += 8 + length;
    if (off >= kSpdyGuessBytes) return SpdyGuess::kSpdy3;
  }
  // A control frame still arriving may be the WINDOW_UPDATE; a DATA frame
  // still arriving says nothing more.
  if (off < len && (data[off] & 0x80) != 0) return SpdyGuess::kUndecided;
  return stream_frame ? SpdyGuess::kSpdy3 : SpdyGuess::kUndecided;
}

}  // namespace qserver
