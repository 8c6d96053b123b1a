// SPDX-License-Identifier: MIT
// A session serving a peer without flow control: a recording peer that
// opens streams the way container tooling does (no :method or :path, only
// its own headers), never sends WINDOW_UPDATE and writes DATA frames far
// larger than any window.
#include <stdint.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/wire_peer.h"

namespace quilex_test {
namespace {

constexpr size_t kBody = 1 << 20;

struct PeerCase {
  uint16_t proto;
  bool unlimited;
  size_t expected_payload;  // DATA payload written before the session stops
  bool expected_fin;
};

class PeerWindowTest : public ::testing::TestWithParam<PeerCase> {};

// The bytes of every DATA frame for stream 1 written by the session, and
// whether one carried FIN.
struct DataSeen {
  size_t payload = 0;
  bool fin = false;
  int rst = 0;
};

DataSeen drain(Recorder &rec) {
  DataSeen seen;
  for (int round = 0; round < 1000; ++round) {
    int rv = 0;
    std::vector<WireFrame> frames = rec.send_frames(&rv);
    EXPECT_EQ(0, rv);
    if (frames.empty()) break;
    for (const WireFrame &f : frames) {
      if (f.is_control) {
        if (f.type == QUILEX_RST_STREAM) ++seen.rst;
        continue;
      }
      if (f.stream_id != 1) continue;
      seen.payload += f.payload.size();
      if (f.flags & QUILEX_FLAG_FIN) seen.fin = true;
    }
  }
  return seen;
}

void feed(Recorder &rec, const Bytes &bytes) {
  ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
            quilex_session_mem_recv(rec.session, bytes.data(), bytes.size()));
}

TEST_P(PeerWindowTest, ResponseBodyIsHeldOnlyByRealWindows) {
  const PeerCase c = GetParam();
  Recorder rec(3);
  ASSERT_EQ(0, rec.make_server(c.proto));
  int on = c.unlimited ? 1 : 0;
  ASSERT_EQ(0, quilex_session_set_option(rec.session, QUILEX_OPT_UNLIMITED_PEER_WINDOW, &on,
                                         sizeof(on)));
  feed(rec, rec.peer.syn_stream(1, 0, 0, 0,
                                {{"streamtype", "data"}, {"port", "80"}, {"requestid", "0"}}));
  PatternSource body;
  body.total = kBody;
  quilex_data_provider prd = body.provider();
  const char *nv[] = {nullptr};
  ASSERT_EQ(0, quilex_submit_response(rec.session, 1, nv, &prd));
  DataSeen seen = drain(rec);
  EXPECT_EQ(c.expected_payload, seen.payload);
  EXPECT_EQ(c.expected_fin, seen.fin);
  EXPECT_EQ(0, seen.rst);
  EXPECT_EQ(c.expected_payload, body.produced);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, PeerWindowTest,
    ::testing::Values(PeerCase{QUILEX_PROTO_SPDY3, false, 65536, false},
                      PeerCase{QUILEX_PROTO_SPDY3_1, false, 65536, false},
                      PeerCase{QUILEX_PROTO_SPDY3, true, kBody, true},
                      PeerCase{QUILEX_PROTO_SPDY3_1, true, kBody, true}));

// The peer's own DATA far beyond the 64 KiB windows is taken whole, with
// nothing reset, and its final empty DATA frame with FIN ends the stream.
TEST(PeerWindow, OversizedPeerDataIsAcceptedWhole) {
  for (uint16_t proto : {QUILEX_PROTO_SPDY3, QUILEX_PROTO_SPDY3_1}) {
    Recorder rec(3);
    ASSERT_EQ(0, rec.make_server(proto));
    int on = 1;
    ASSERT_EQ(0, quilex_session_set_option(rec.session, QUILEX_OPT_UNLIMITED_PEER_WINDOW, &on,
                                           sizeof(on)));
    feed(rec, rec.peer.syn_stream(1, 0, 0, 0, {{"streamtype", "stdin"}}));
    Bytes big(256 * 1024, 0x5a);
    for (int i = 0; i < 4; ++i) feed(rec, rec.peer.data(1, 0, big));
    feed(rec, rec.peer.data(1, QUILEX_FLAG_FIN, {}));
    size_t chunked = 0;
    bool fin = false;
    for (const std::string &e : rec.take_events()) {
      if (e.rfind("data_chunk 1 ", 0) == 0) chunked += std::stoul(e.substr(13));
      if (e == "data_recv 1 0 1") fin = true;
      EXPECT_EQ(std::string::npos, e.find("invalid")) << e;
    }
    EXPECT_EQ(4 * big.size(), chunked) << proto;
    EXPECT_TRUE(fin) << proto;
    int rv = 0;
    for (const WireFrame &f : rec.send_frames(&rv)) {
      EXPECT_FALSE(f.is_control && (f.type == QUILEX_RST_STREAM || f.type == QUILEX_GOAWAY))
          << proto;
    }
    EXPECT_EQ(0, rv);
  }
}

TEST(PeerWindow, OptionTakesOnlyAnInt) {
  Recorder rec(3);
  ASSERT_EQ(0, rec.make_server(QUILEX_PROTO_SPDY3_1));
  long wide = 1;
  EXPECT_EQ(QUILEX_ERR_INVALID_ARGUMENT,
            quilex_session_set_option(rec.session, QUILEX_OPT_UNLIMITED_PEER_WINDOW, &wide,
                                      sizeof(wide)));
}

}  // namespace
}  // namespace quilex_test
