// SPDX-License-Identifier: MIT
// Receive windows (progs_window): which WINDOW_UPDATE frames a client
// session sends for the DATA it has used.
#include "progs_window.h"

#include <quilex/quilex.h>

#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

namespace {

// A client session whose output is kept; its WINDOW_UPDATEs are read back.
struct Client {
  std::vector<uint8_t> out;
  quilex_session *session = nullptr;

  static ssize_t send_cb(quilex_session *, const uint8_t *data, size_t len, int, void *ud) {
    auto *c = static_cast<Client *>(ud);
    c->out.insert(c->out.end(), data, data + len);
    return static_cast<ssize_t>(len);
  }

  explicit Client(uint16_t version) {
    quilex_session_callbacks cb;
    memset(&cb, 0, sizeof cb);
    cb.send_callback = send_cb;
    EXPECT_EQ(quilex_session_client_new_sized(&session, version, &cb, sizeof cb, this), 0);
  }
  ~Client() { quilex_session_del(session); }

  // Opens stream 1 (a GET) and forgets what went out so far.
  void open_stream() {
    const char *nv[] = {":method", "GET", ":path", "/", ":version", "HTTP/1.1",
                        ":host", "x", ":scheme", "http", nullptr};
    ASSERT_EQ(quilex_submit_request(session, 3, nv, nullptr, nullptr), 0);
    flush();
    out.clear();
  }
  void flush() { ASSERT_EQ(quilex_session_send(session), 0); }

  // (stream, delta) of every WINDOW_UPDATE written since the last call.
  std::vector<std::pair<uint32_t, uint32_t>> updates() {
    flush();
    std::vector<std::pair<uint32_t, uint32_t>> u;
    for (size_t off = 0; off + 8 <= out.size();) {
      const uint8_t *f = out.data() + off;
      size_t len = (size_t{f[5]} << 16) | (size_t{f[6]} << 8) | f[7];
      if ((f[0] & 0x80) && f[3] == 9 && len == 8) {
        uint32_t id = (uint32_t{f[8]} & 0x7f) << 24 | uint32_t{f[9]} << 16 | uint32_t{f[10]} << 8 | f[11];
        uint32_t d = (uint32_t{f[12]} & 0x7f) << 24 | uint32_t{f[13]} << 16 | uint32_t{f[14]} << 8 | f[15];
        u.emplace_back(id, d);
      }
      off += 8 + len;
    }
    out.clear();
    return u;
  }
};

uint64_t credit(const std::vector<std::pair<uint32_t, uint32_t>> &u, uint32_t id) {
  uint64_t sum = 0;
  for (auto [s, d] : u) sum += s == id ? d : 0;
  return sum;
}

// A fixed 1 MiB window (no growth), SPDY/3: stream windows only.
struct Spdy3 : ::testing::Test {
  Client c{QUILEX_PROTO_SPDY3};
  progs::ReceiveWindows w{1 << 20};
  void SetUp() override {
    ASSERT_EQ(w.start(c.session, QUILEX_PROTO_SPDY3, false, 0), 0);
    c.open_stream();
  }
};

// The first 64 KiB are acknowledged at once (a sender that began before it
// read our SETTINGS may be waiting for that), then half a window at a time.
TEST_F(Spdy3, First64KiBAtOnceThenHalfWindows) {
  for (int i = 0; i < 3; ++i) ASSERT_EQ(w.consumed(1, 16384, 1), 0);
  EXPECT_TRUE(c.updates().empty());
  ASSERT_EQ(w.consumed(1, 16384, 1), 0);
  EXPECT_EQ(c.updates(), (std::vector<std::pair<uint32_t, uint32_t>>{{1, 65536}}));
  for (int i = 0; i < 31; ++i) ASSERT_EQ(w.consumed(1, 16384, 1), 0);
  EXPECT_TRUE(c.updates().empty());
  ASSERT_EQ(w.consumed(1, 16384, 1), 0);
  EXPECT_EQ(c.updates(), (std::vector<std::pair<uint32_t, uint32_t>>{{1, 524288}}));
}

// A body of known length: the credit goes one peer frame per update, the
// runs ending on whole frames, and stops at the body's end.
TEST_F(Spdy3, KnownLengthCreditOneFrameAtATimeUpToTheEnd) {
  const uint64_t length = 1500000;
  w.expect(1, length);
  std::vector<std::pair<uint32_t, uint32_t>> all;
  uint64_t used = 0;
  while (used < length) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(16384, length - used));
    ASSERT_EQ(w.consumed(1, n, 1), 0);
    used += n;
    for (auto u : c.updates()) all.push_back(u);
  }
  ASSERT_FALSE(all.empty());
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].first, 1u);
    // The last one is what is left to the body's end.
    if (i + 1 < all.size()) {
      EXPECT_EQ(all[i].second, 16384u) << i;
    } else {
      EXPECT_LE(all[i].second, 16384u);
    }
  }
  // The 1 MiB initial window plus the credit never passes the body's end.
  EXPECT_LE((1u << 20) + credit(all, 1), length);
  EXPECT_GT((1u << 20) + credit(all, 1) + (1u << 19), length);
}

// A body of unknown length: one update per half window, as before.
TEST_F(Spdy3, UnknownLengthCreditInOneUpdate) {
  for (int i = 0; i < 4; ++i) ASSERT_EQ(w.consumed(1, 16384, 1), 0);
  c.updates();
  for (int i = 0; i < 32; ++i) ASSERT_EQ(w.consumed(1, 16384, 1), 0);
  EXPECT_EQ(c.updates(), (std::vector<std::pair<uint32_t, uint32_t>>{{1, 524288}}));
}

// Frames of 1000 bytes: pieces of 512 (a power of two); in each run of
// updates every piece but the last ends on a multiple of 512 of all credit
// granted, the initial window included (the first fills up to one).
TEST_F(Spdy3, PiecesArePowersOfTwoAndRunsEndOnThem) {
  w.expect(1, 10000000);
  uint64_t used = 0, granted = 1u << 20, sent = 0;
  int runs = 0;
  for (int i = 0; i < 1200; ++i) {
    ASSERT_EQ(w.consumed(1, 1000, 1), 0);
    used += 1000;
    auto run = c.updates();
    if (!run.empty()) ++runs;
    for (size_t j = 0; j < run.size(); ++j) {
      EXPECT_LE(run[j].second, 512u);
      granted += run[j].second;
      sent += run[j].second;
      if (j + 1 < run.size()) {
        EXPECT_EQ(granted % 512, 0u) << i << " " << j;
      }
    }
  }
  EXPECT_GE(runs, 2);
  EXPECT_LE(sent, used);
}

// SPDY/3.1: the connection window is widened once at the start.
TEST(Spdy31, ConnectionWidenedAtTheStart) {
  Client c{QUILEX_PROTO_SPDY3_1};
  progs::ReceiveWindows w{1 << 20};
  ASSERT_EQ(w.start(c.session, QUILEX_PROTO_SPDY3_1, false, 0), 0);
  EXPECT_EQ(c.updates(), (std::vector<std::pair<uint32_t, uint32_t>>{{0, (1u << 20) - 65536}}));
}

}  // namespace
