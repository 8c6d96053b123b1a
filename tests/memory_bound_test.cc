// SPDX-License-Identifier: MIT
// What a peer's bytes cost a session in memory, counted in bytes by the
// interposing allocator (support/alloc_fail.cc, each block at its usable
// size): a frame's claimed length reserves nothing before its bytes come,
// the memory held grows with the bytes that did come, and once a large
// frame is handled the session is back at its idle footprint.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <quilex/quilex.h>

#include "support/alloc_fail.h"
#include "support/frame_builder.h"

namespace {

using quilex_test::FrameBuilder;
using quilex_test::RawBytes;

ssize_t discard_send(quilex_session *, const uint8_t *, size_t len, int, void *) {
  return static_cast<ssize_t>(len);
}

// A server session created while the allocator counts, so that every byte
// it holds is in alloc_fail::live_bytes().
struct CountedServer {
  explicit CountedServer(uint16_t proto) {
    quilex_session_callbacks cb;
    memset(&cb, 0, sizeof cb);
    cb.send_callback = discard_send;
    alloc_fail::arm(0);
    EXPECT_EQ(0, quilex_session_server_new(&session, proto, &cb, nullptr));
  }
  ~CountedServer() {
    quilex_session_del(session);
    alloc_fail::disarm();
  }
  ssize_t feed(const uint8_t *p, size_t n) { return quilex_session_mem_recv(session, p, n); }
  ssize_t feed(const RawBytes &b) { return feed(b.data(), b.size()); }
  quilex_session *session = nullptr;
};

class MemoryBound : public testing::TestWithParam<uint16_t> {
 protected:
  void SetUp() override {
    if (!alloc_fail::available()) GTEST_SKIP() << "allocations cannot be counted here";
  }
  uint16_t wire() const { return GetParam() == QUILEX_PROTO_SPDY2 ? 2 : 3; }
};

INSTANTIATE_TEST_SUITE_P(Versions, MemoryBound,
                         testing::Values(QUILEX_PROTO_SPDY2, QUILEX_PROTO_SPDY3,
                                         QUILEX_PROTO_SPDY3_1));

// A SETTINGS frame whose head claims 16 MiB: its 8 bytes reserve nothing;
// what the session holds follows the bytes that really came.
TEST_P(MemoryBound, ClaimedLengthReservesNothing) {
  FrameBuilder b(wire());
  const RawBytes head = b.ctrl(QUILEX_SETTINGS, 0, {0, 0x1f, 0xff, 0xff}, -1, 0xffffff);
  const RawBytes entries(256 * 1024, 0);
  CountedServer s(GetParam());
  const long long idle = alloc_fail::live_bytes();
  ASSERT_EQ(static_cast<ssize_t>(head.size()), s.feed(head));
  EXPECT_LT(alloc_fail::live_bytes() - idle, 1024);
  // 256 KiB of entries: the buffer holds them, within a factor of two.
  ASSERT_EQ(static_cast<ssize_t>(entries.size()), s.feed(entries));
  const long long held = alloc_fail::live_bytes() - idle;
  EXPECT_GE(held, 256 * 1024);
  EXPECT_LT(held, 2 * (256 * 1024 + 4 + 4096));
}

// After a large control frame and a large header block, the session
// returns to the footprint it had after small ones.
TEST_P(MemoryBound, IdleFootprintReturnsAfterLargeFrames) {
  auto footprint_after = [&](size_t settings_entries, size_t header_bytes) {
    FrameBuilder b(wire());
    std::vector<std::pair<uint32_t, uint32_t>> entries(settings_entries,
                                                        {QUILEX_SETTINGS_ROUND_TRIP_TIME, 5});
    const std::string path = wire() == 2 ? "url" : ":path";
    const RawBytes input = quilex_test::concat(
        {b.settings(entries),
         b.syn_stream(1, 0, 0, QUILEX_FLAG_FIN, {{path, "/"}, {"x", std::string(header_bytes, 'v')}})});
    CountedServer s(GetParam());
    EXPECT_EQ(static_cast<ssize_t>(input.size()), s.feed(input));
    return alloc_fail::live_bytes();
  };
  const long long small = footprint_after(1, 10);
  const long long large = footprint_after(40000, 60000);
  EXPECT_LE(large, small + 512) << "small " << small << " large " << large;
}

}  // namespace

namespace {

RawBytes ping(const FrameBuilder &b, uint32_t id) {
  return b.ctrl(QUILEX_PING, 0,
                {static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16),
                 static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)});
}

ssize_t capture_send(quilex_session *, const uint8_t *data, size_t len, int, void *user) {
  static_cast<RawBytes *>(user)->insert(static_cast<RawBytes *>(user)->end(), data, data + len);
  return static_cast<ssize_t>(len);
}

// The types of the control frames in a byte stream, in order.
std::vector<uint16_t> control_types(const RawBytes &wire) {
  std::vector<uint16_t> types;
  for (size_t at = 0; at + 8 <= wire.size();) {
    const size_t len = (size_t{wire[at + 5]} << 16) | (size_t{wire[at + 6]} << 8) | wire[at + 7];
    if (wire[at] & 0x80) types.push_back(static_cast<uint16_t>((wire[at + 2] << 8) | wire[at + 3]));
    at += 8 + len;
  }
  return types;
}

}  // namespace

// A peer that sends PINGs and never reads: the answers waiting in the queue
// are bounded, and one past the bound fails the session with GOAWAY.
TEST_P(MemoryBound, UnreadPingAnswersAreBounded) {
  FrameBuilder b(wire());
  CountedServer s(GetParam());
  const long long idle = alloc_fail::live_bytes();
  for (uint32_t i = 0; i < 100000; ++i) {
    const RawBytes p = ping(b, 2 * i + 1);
    ASSERT_EQ(static_cast<ssize_t>(p.size()), s.feed(p));
  }
  EXPECT_LT(alloc_fail::live_bytes() - idle, 1024 * 1024);
}

class PeerCausedFrames : public testing::TestWithParam<uint16_t> {};

INSTANTIATE_TEST_SUITE_P(Versions, PeerCausedFrames,
                         testing::Values(QUILEX_PROTO_SPDY2, QUILEX_PROTO_SPDY3,
                                         QUILEX_PROTO_SPDY3_1));

// The bound counts answers still queued: written ones free their place, and
// one more than the bound ends the session with GOAWAY PROTOCOL_ERROR.
TEST_P(PeerCausedFrames, QueuedAnswersPastTheBoundFailTheSession) {
  const uint16_t version = GetParam() == QUILEX_PROTO_SPDY2 ? 2 : 3;
  FrameBuilder b(version);
  RawBytes out;
  quilex_session_callbacks cb;
  memset(&cb, 0, sizeof cb);
  cb.send_callback = capture_send;
  quilex_session *session = nullptr;
  ASSERT_EQ(0, quilex_session_server_new(&session, GetParam(), &cb, &out));
  int bound = 3;
  const int kZero = 0;
  EXPECT_EQ(QUILEX_ERR_INVALID_ARGUMENT,
            quilex_session_set_option(session, QUILEX_OPT_MAX_QUEUED_PEER_FRAMES, &kZero,
                                      sizeof(int)));
  ASSERT_EQ(0, quilex_session_set_option(session, QUILEX_OPT_MAX_QUEUED_PEER_FRAMES, &bound,
                                         sizeof bound));
  uint32_t id = 1;
  auto feed_pings = [&](int n) {
    for (int i = 0; i < n; ++i, id += 2) {
      const RawBytes p = ping(b, id);
      ASSERT_EQ(static_cast<ssize_t>(p.size()), quilex_session_mem_recv(session, p.data(), p.size()));
    }
  };
  // Up to the bound, twice over with a send between: nothing fails.
  feed_pings(3);
  ASSERT_EQ(0, quilex_session_send(session));
  feed_pings(3);
  ASSERT_EQ(0, quilex_session_send(session));
  EXPECT_EQ(std::vector<uint16_t>(6, QUILEX_PING), control_types(out));
  // One past it: GOAWAY after the answers, and nothing more is read.
  out.clear();
  feed_pings(4);
  feed_pings(1);
  EXPECT_EQ(0, quilex_session_send(session));
  const std::vector<uint16_t> want = {QUILEX_PING, QUILEX_PING, QUILEX_PING, QUILEX_PING,
                                      QUILEX_GOAWAY};
  ASSERT_EQ(want, control_types(out));
  if (version == 3) {
    // The GOAWAY's status, after its last-good-stream-ID.
    EXPECT_EQ(QUILEX_GOAWAY_PROTOCOL_ERROR, out[out.size() - 1]);
  }
  EXPECT_EQ(0, quilex_session_want_write(session));
  quilex_session_del(session);
}
