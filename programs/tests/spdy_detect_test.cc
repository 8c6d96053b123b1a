// SPDX-License-Identifier: MIT
// The SPDY version a plain-TCP client speaks, read from its first frames.
#include "spdy_detect.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using qserver::guess_spdy_version;
using qserver::SpdyGuess;
using Bytes = std::vector<uint8_t>;

// Lays out an 8-byte control frame header and appends the payload. The top bit of the first byte
// marks a control frame, version and type are 16-bit big-endian fields, the flags stay 0, and the
// length takes 24 bits. ping(), for example, gives 80 03 00 06 00 00 00 04 and 4 payload bytes, 12
// in all.
Bytes control(uint16_t version, uint16_t type, Bytes payload) {
  size_t n = payload.size();
  Bytes f = {static_cast<uint8_t>(0x80 | (version >> 8)), static_cast<uint8_t>(version),
             static_cast<uint8_t>(type >> 8),           static_cast<uint8_t>(type),
             0,
             static_cast<uint8_t>(n >> 16),
             static_cast<uint8_t>(n >> 8),
             static_cast<uint8_t>(n)};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}
Bytes settings(uint16_t v = 3) { return control(v, 4, {0, 0, 0, 1, 0, 0, 0, 7, 0, 0x10, 0, 0}); }
Bytes ping(uint16_t v = 3) { return control(v, 6, {0, 0, 0, 1}); }
// The payload is the stream ID, then the increment 0x003f0000. Stream 0 stands for the whole
// connection, which is the signal the table expects to read as SPDY/3.1.
Bytes window_update(uint32_t stream) {
  return control(3, 9, {static_cast<uint8_t>(stream >> 24), static_cast<uint8_t>(stream >> 16),
                        static_cast<uint8_t>(stream >> 8), static_cast<uint8_t>(stream), 0, 0x3f,
                        0, 0});
}
// The 40 payload bytes are filler, not a real header block, so the guesses expected from this
// frame cannot depend on decoding it.
Bytes syn_stream(uint16_t v = 3) { return control(v, 1, Bytes(40, 0x11)); }
// A clear top bit makes this a DATA frame. Just the low byte of the stream ID is stored, so IDs
// must stay below 256.
Bytes data(uint32_t stream) { return {0, 0, 0, static_cast<uint8_t>(stream), 0, 0, 0, 2, 'h', 'i'}; }
// drop must not exceed the size of b, or the subtraction wraps around.
Bytes cut(Bytes b, size_t drop) {
  b.resize(b.size() - drop);
  return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

SpdyGuess guess(const Bytes &b) { return guess_spdy_version(b.data(), b.size()); }

TEST(SpdyDetect, Table) {
  struct Case {
    const char *what;
    Bytes bytes;
    SpdyGuess want;
  } cases[] = {
      {"framing version 2", syn_stream(2), SpdyGuess::kSpdy2},
      {"version 2 from its first two bytes", Bytes{0x80, 0x02}, SpdyGuess::kSpdy2},
      {"version 4", syn_stream(4), SpdyGuess::kOther},
      {"one byte", Bytes{0x80}, SpdyGuess::kUndecided},
      {"SETTINGS alone", settings(), SpdyGuess::kUndecided},
      {"SETTINGS and PING", cat({settings(), ping()}), SpdyGuess::kUndecided},
      {"a SYN_STREAM cut short", cat({settings(), cut(syn_stream(), 1)}), SpdyGuess::kUndecided},
      {"SETTINGS, connection WINDOW_UPDATE (quilex-get, browsers)",
       cat({settings(), window_update(0)}), SpdyGuess::kSpdy31},
      {"connection WINDOW_UPDATE right behind the SYN_STREAM",
       cat({settings(), syn_stream(), window_update(0)}), SpdyGuess::kSpdy31},
      {"SETTINGS, SYN_STREAM", cat({settings(), syn_stream()}), SpdyGuess::kSpdy3},
      {"SYN_STREAM alone (spdystream)", syn_stream(), SpdyGuess::kSpdy3},
      {"a stream's WINDOW_UPDATE is stream-level", cat({settings(), window_update(1)}),
       SpdyGuess::kSpdy3},
      {"DATA is stream-level", cat({syn_stream(), data(1)}), SpdyGuess::kSpdy3},
      {"a control frame not whole yet behind the SYN_STREAM",
       cat({syn_stream(), cut(window_update(0), 1)}), SpdyGuess::kUndecided},
      {"a DATA frame not whole yet behind the SYN_STREAM", cat({syn_stream(), cut(data(1), 1)}),
       SpdyGuess::kSpdy3},
  };
  // EXPECT_EQ goes on after a mismatch, so the label is what tells the failing rows apart.
  for (const Case &c : cases) EXPECT_EQ(guess(c.bytes), c.want) << c.what;
}

// A first flight of 64 KiB without the signal is SPDY/3, whatever follows.
TEST(SpdyDetect, LongFirstFlightWithoutTheSignal) {
  Bytes b;
  // Short runs of SETTINGS and PING stay undecided, so the length alone must settle this one. It
  // grows by 12 bytes a turn and ends at or just past the limit plus 100.
  while (b.size() < qserver::kSpdyGuessBytes + 100) {
    Bytes p = ping();
    b.insert(b.end(), p.begin(), p.end());
  }
  EXPECT_EQ(guess(b), SpdyGuess::kSpdy3);
}

// Every prefix of a SPDY/3.1 opening is undecided or SPDY/3.1, never 3.
TEST(SpdyDetect, PrefixesOfAnOpening) {
  Bytes b = cat({settings(), ping(), window_update(0), syn_stream()});
  // The frames take 20, 12, 16 and 48 bytes, so n runs from 0 to 96, and the WINDOW_UPDATE is
  // whole from n = 48 on.
  for (size_t n = 0; n <= b.size(); ++n) {
    SpdyGuess g = guess_spdy_version(b.data(), n);
    EXPECT_TRUE(g == SpdyGuess::kUndecided || g == SpdyGuess::kSpdy31) << n;
  }
  // The loop would also pass if every prefix were undecided; this requires the full opening to be
  // recognised.
  EXPECT_EQ(guess(b), SpdyGuess::kSpdy31);
}

}  // namespace
