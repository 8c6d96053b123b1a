// SPDX-License-Identifier: MIT
// Receive-side flow control (automatic, manual window update and manual
// consume modes), and the send windows that inbound SETTINGS and
// WINDOW_UPDATE frames move.
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quilex_frame.h"
#include "quilex_outbound_item.h"
#include "quilex_session.h"
#include "quilex_session_recv.h"
#include "quilex_stream.h"
#include "support/frame_builder.h"
#include "support/session_peer.h"
#include "support/wire_peer.h"

using quilex_test::SessionPeer;

namespace quilex_test {
namespace {

using Events = std::vector<std::string>;

uint16_t wire_of(uint16_t proto) { return proto == QUILEX_PROTO_SPDY2 ? 2 : 3; }

struct Endpoint {
  Endpoint(uint16_t proto, bool server) : rec(wire_of(proto)), b(wire_of(proto)) {
    EXPECT_EQ(0, server ? rec.make_server(proto) : rec.make_client(proto));
  }
  quilex_session *s() { return rec.session; }
  void in(const RawBytes &bytes) {
    EXPECT_EQ(static_cast<ssize_t>(bytes.size()),
              quilex_session_mem_recv(rec.session, bytes.data(), bytes.size()));
  }
  void option(int opt, int value = 1) {
    ASSERT_EQ(0, quilex_session_set_option(rec.session, opt, &value, sizeof(value)));
  }
  // The WINDOW_UPDATE frames queued so far, as "ID:DELTA", in send order;
  // other frames as their type name.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const WireFrame &w : rec.send_frames()) {
      if (w.is_control && w.type == QUILEX_WINDOW_UPDATE) {
        out.push_back(std::to_string(w.stream_id) + ":" + std::to_string(w.delta_window_size));
      } else if (w.is_control && w.type == QUILEX_RST_STREAM) {
        out.push_back("RST " + std::to_string(w.stream_id) + " " + std::to_string(w.status_code));
      } else {
        out.push_back(w.is_control ? frame_type_name(w.type) : "DATA");
      }
    }
    rec.take_events();
    return out;
  }
  quilex_stream *open(int32_t id, int state) {
    return quilex_session_open_stream(rec.session, id, 0, 3, state, nullptr);
  }
  // A peer's stream that is open for reading.
  void request(int32_t id) { in(b.syn_stream(id, 0, 0, 0, {{":path", "/"}})); }

  Recorder rec;
  FrameBuilder b;
};

std::string proto_name(const testing::TestParamInfo<uint16_t> &info) {
  return info.param == QUILEX_PROTO_SPDY3 ? "spdy3" : "spdy3_1";
}

class FlowTest : public testing::TestWithParam<uint16_t> {
 protected:
  uint16_t proto() const { return GetParam(); }
  bool conn() const { return GetParam() == QUILEX_PROTO_SPDY3_1; }
};

INSTANTIATE_TEST_SUITE_P(Versions, FlowTest,
                         testing::Values(QUILEX_PROTO_SPDY3, QUILEX_PROTO_SPDY3_1), proto_name);

// ---------------------------------------------------------------------------
// Automatic mode
// ---------------------------------------------------------------------------

TEST_P(FlowTest, StreamWindowUpdateAtHalfTheWindow) {
  Endpoint e(proto(), true);
  e.request(1);
  e.in(FrameBuilder::data(1, 0, 32767));
  EXPECT_TRUE(e.sent().empty());
  EXPECT_EQ(32767, quilex_session_get_stream_recv_data_length(e.s(), 1));
  e.in(FrameBuilder::data(1, 0, 1));
  // The connection's WINDOW_UPDATE goes before all stream traffic.
  std::vector<std::string> want = {"1:32768"};
  if (conn()) want.insert(want.begin(), "0:32768");
  EXPECT_EQ(want, e.sent());
  EXPECT_EQ(0, quilex_session_get_stream_recv_data_length(e.s(), 1));
  EXPECT_EQ(0, quilex_session_get_recv_data_length(e.s()));
}

TEST_P(FlowTest, ConnectionCounterSpansStreams) {
  Endpoint e(proto(), true);
  for (int32_t id : {1, 3, 5}) {
    e.request(id);
    e.in(FrameBuilder::data(id, 0, 11000));
  }
  EXPECT_EQ(conn() ? std::vector<std::string>{"0:33000"} : std::vector<std::string>{}, e.sent());
  for (int32_t id : {1, 3, 5}) EXPECT_EQ(11000, quilex_session_get_stream_recv_data_length(e.s(), id));
}

TEST_P(FlowTest, FinalPieceWithFinIsNotCountedOnTheStream) {
  Endpoint e(proto(), true);
  e.request(1);
  e.in(FrameBuilder::data(1, QUILEX_FLAG_FIN, 40000));
  EXPECT_EQ(conn() ? std::vector<std::string>{"0:40000"} : std::vector<std::string>{}, e.sent());
  EXPECT_EQ(0, quilex_session_get_stream_recv_data_length(e.s(), 1));

  // In two pieces only the first counts at stream level.
  e.request(3);
  const RawBytes f = FrameBuilder::data(3, QUILEX_FLAG_FIN, 40000);
  ASSERT_EQ(20008, quilex_session_mem_recv(e.s(), f.data(), 20008));
  EXPECT_EQ(20000, quilex_session_get_stream_recv_data_length(e.s(), 3));
  ASSERT_EQ(20000, quilex_session_mem_recv(e.s(), f.data() + 20008, 20000));
  EXPECT_EQ(20000, quilex_session_get_stream_recv_data_length(e.s(), 3));
  EXPECT_EQ(conn() ? std::vector<std::string>{"0:40000"} : std::vector<std::string>{}, e.sent());
}

// DATA that no stream takes still used the peer's connection window.
TEST_P(FlowTest, RefusedDataCountsAgainstTheConnection) {
  Endpoint e(proto(), true);
  e.request(1);
  e.in(e.b.rst_stream(1, QUILEX_CANCEL));   // closed: unknown from now on
  e.in(FrameBuilder::data(1, 0, 20000));
  e.in(FrameBuilder::data(9, 0, 20000));   // never opened
  EXPECT_EQ(Events({"ctrl_recv SYN_STREAM", "ctrl_recv RST_STREAM", "close 1 5"}),
            e.rec.take_events());
  EXPECT_EQ(conn() ? std::vector<std::string>{"0:40000"} : std::vector<std::string>{}, e.sent());
}

TEST_P(FlowTest, ThresholdFollowsTheAnnouncedWindow) {
  Endpoint e(proto(), true);
  quilex_settings_entry iv = {QUILEX_SETTINGS_INITIAL_WINDOW_SIZE, 0, 1000};
  ASSERT_EQ(0, quilex_submit_settings(e.s(), 0, &iv, 1));
  e.sent();
  e.request(1);
  e.in(FrameBuilder::data(1, 0, 499));
  EXPECT_TRUE(e.sent().empty());
  e.in(FrameBuilder::data(1, 0, 1));
  EXPECT_EQ(std::vector<std::string>{"1:500"}, e.sent());
}

// A WINDOW_UPDATE that cannot be queued for want of memory is reported as
// QUILEX_ERR_NO_MEMORY, and the counter is not cleared as if it had been
// sent: it still holds the bytes.
TEST_P(FlowTest, WindowUpdateThatCannotBeQueuedKeepsTheCounter) {
  if (!alloc_failure_supported()) GTEST_SKIP() << "allocation hooks need the plain allocator";
  Endpoint e(proto(), true);
  e.request(1);
  e.in(FrameBuilder::data(1, 0, 32767));
  const RawBytes one = FrameBuilder::data(1, 0, 1);
  fail_allocations_after(0);
  const ssize_t rv = quilex_session_mem_recv(e.s(), one.data(), one.size());
  const bool failed = allocation_failed();
  allow_allocations();
  EXPECT_TRUE(failed);
  EXPECT_EQ(QUILEX_ERR_NO_MEMORY, rv);
  // SPDY/3.1 counts the connection first, and stops there.
  EXPECT_EQ(conn() ? 32767 : 32768, quilex_session_get_stream_recv_data_length(e.s(), 1));
  EXPECT_EQ(conn() ? 32768 : 0, quilex_session_get_recv_data_length(e.s()));
  EXPECT_TRUE(e.sent().empty());
}

// The same for an acknowledgement of consumed bytes: neither the consumed
// nor the received counter moves when the WINDOW_UPDATE cannot be queued.
TEST_P(FlowTest, ConsumedWindowUpdateThatCannotBeQueuedKeepsTheCounters) {
  if (!alloc_failure_supported()) GTEST_SKIP() << "allocation hooks need the plain allocator";
  Endpoint e(proto(), true);
  e.option(QUILEX_OPT_MANUAL_CONSUME);
  e.request(1);
  e.in(FrameBuilder::data(1, 0, 40000));
  fail_allocations_after(0);
  const int rv = quilex_session_consume(e.s(), 1, 32768);
  allow_allocations();
  EXPECT_EQ(QUILEX_ERR_NO_MEMORY, rv);
  // SPDY/3.1 acknowledges the connection first, and stops there.
  const int32_t *recv = conn() ? SessionPeer(e.s()).conn_recv_data_length_counter()
                               : &quilex_session_get_stream(e.s(), 1)->recv_data_length;
  const int32_t *consumed = conn() ? SessionPeer(e.s()).conn_consumed_counter()
                                   : &quilex_session_get_stream(e.s(), 1)->consumed;
  EXPECT_EQ(40000, *recv);
  EXPECT_EQ(32768, *consumed);
  EXPECT_TRUE(e.sent().empty());
}

// ---------------------------------------------------------------------------
// Manual modes
// ---------------------------------------------------------------------------

TEST_P(FlowTest, ManualWindowUpdateOnlyCounts) {
  Endpoint e(proto(), true);
  e.option(QUILEX_OPT_MANUAL_WINDOW_UPDATE);
  e.request(1);
  // Within the 64 KiB window: the peer may not send more unacknowledged.
  for (int i = 0; i < 6; ++i) e.in(FrameBuilder::data(1, 0, 10000));
  EXPECT_TRUE(e.sent().empty());
  EXPECT_EQ(60000, quilex_session_get_stream_recv_data_length(e.s(), 1));
  EXPECT_EQ(conn() ? 60000 : 0, quilex_session_get_recv_data_length(e.s()));
  ASSERT_EQ(0, quilex_submit_window_update(e.s(), 1, 40000));
  EXPECT_EQ(std::vector<std::string>{"1:40000"}, e.sent());
  EXPECT_EQ(20000, quilex_session_get_stream_recv_data_length(e.s(), 1));
}

// Strict mode: the peer may send exactly the window (the initial window
// plus the WINDOW_UPDATE deltas written); one byte more on a stream resets
// it with FLOW_CONTROL_ERROR, and that byte is not delivered.
TEST_P(FlowTest, StrictStreamWindowRefusesOneByteMore) {
  Endpoint e(proto(), true);
  e.option(QUILEX_OPT_MANUAL_WINDOW_UPDATE);
  e.option(QUILEX_OPT_RECV_WINDOW_SLACK, 0);
  // Two streams, so that the connection window (SPDY/3.1) is not the limit.
  ASSERT_EQ(0, quilex_submit_window_update(e.s(), 0, 100000));
  e.request(1);
  e.request(3);
  e.sent();
  e.in(FrameBuilder::data(1, 0, 65535));
  EXPECT_EQ(Events({"data_chunk 1 65535", "data_recv 1 65535 0"}), e.rec.take_events());
  ASSERT_EQ(0, quilex_submit_window_update(e.s(), 1, 10));
  EXPECT_EQ(std::vector<std::string>{"1:10"}, e.sent());
  e.in(FrameBuilder::data(1, 0, 11));  // exactly the window: fine
  e.in(FrameBuilder::data(3, 0, 100));
  EXPECT_EQ(Events({"data_chunk 1 11", "data_recv 1 11 0", "data_chunk 3 100",
                    "data_recv 3 100 0"}),
            e.rec.take_events());
  e.in(FrameBuilder::data(1, 0, 1));  // window + 1
  EXPECT_TRUE(e.rec.take_events().empty());
  EXPECT_EQ(std::vector<std::string>{"RST 1 7"}, e.sent());
  EXPECT_EQ(nullptr, quilex_session_get_stream(e.s(), 1));
  // The other stream goes on.
  e.in(FrameBuilder::data(3, 0, 100));
  EXPECT_EQ(Events({"data_chunk 3 100", "data_recv 3 100 0"}), e.rec.take_events());
}

// The same frame split anywhere: the part within the window is delivered,
// the overrun is not, and the stream closes with FLOW_CONTROL_ERROR.
TEST_P(FlowTest, StreamWindowOverrunInsideAFrame) {
  Endpoint e(proto(), true);
  e.option(QUILEX_OPT_MANUAL_WINDOW_UPDATE);
  e.option(QUILEX_OPT_RECV_WINDOW_SLACK, 100);
  ASSERT_EQ(0, quilex_submit_window_update(e.s(), 0, 100000));
  e.request(1);
  e.sent();
  const RawBytes f = FrameBuilder::data(1, QUILEX_FLAG_FIN, 65536 + 101);
  const size_t first = 8 + 65536 + 100;  // window plus the slack
  ASSERT_EQ(static_cast<ssize_t>(first), quilex_session_mem_recv(e.s(), f.data(), first));
  ASSERT_EQ(1, quilex_session_mem_recv(e.s(), f.data() + first, 1));
  EXPECT_EQ(Events({"data_chunk 1 65636"}), e.rec.take_events());
  EXPECT_EQ(std::vector<std::string>{"RST 1 7"}, e.sent());
  EXPECT_EQ(Events({}), e.rec.take_events());
  // Whole, the frame gives the application the same bytes.
  Endpoint w(proto(), true);
  w.option(QUILEX_OPT_MANUAL_WINDOW_UPDATE);
  w.option(QUILEX_OPT_RECV_WINDOW_SLACK, 100);
  ASSERT_EQ(0, quilex_submit_window_update(w.s(), 0, 100000));
  w.request(1);
  w.sent();
  w.in(f);
  EXPECT_EQ(Events({"data_chunk 1 65636"}), w.rec.take_events());
  EXPECT_EQ(std::vector<std::string>{"RST 1 7"}, w.sent());
}

// The connection window (SPDY/3.1): past it by more than the slack, the
// session fails with GOAWAY PROTOCOL_ERROR and takes nothing more.
TEST(FlowConnection, ConnectionWindowOverrunFailsTheSession) {
  Endpoint e(QUILEX_PROTO_SPDY3_1, true);
  e.option(QUILEX_OPT_MANUAL_WINDOW_UPDATE);
  e.option(QUILEX_OPT_RECV_WINDOW_SLACK, 0);
  // Each stream's own window is large; the connection's is 64 KiB.
  quilex_settings_entry iv = {QUILEX_SETTINGS_INITIAL_WINDOW_SIZE, 0, 1 << 20};
  ASSERT_EQ(0, quilex_submit_settings(e.s(), 0, &iv, 1));
  e.request(1);
  e.request(3);
  e.sent();
  e.in(FrameBuilder::data(1, 0, 40000));
  e.in(FrameBuilder::data(3, 0, 25536));  // exactly 65536 in all
  EXPECT_EQ(0, SessionPeer(e.s()).goaway_state() & QUILEX_GOAWAY_CLOSE_ON_SEND);
  e.rec.take_events();
  e.in(FrameBuilder::data(3, 0, 1));
  EXPECT_NE(0, SessionPeer(e.s()).goaway_state() & QUILEX_GOAWAY_CLOSE_ON_SEND);
  EXPECT_TRUE(e.rec.take_events().empty());
  std::vector<WireFrame> out = e.rec.send_frames();
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ(QUILEX_GOAWAY, out[0].type);
  EXPECT_EQ(uint32_t{QUILEX_GOAWAY_PROTOCOL_ERROR}, out[0].status_code);
}

// With the default slack a small overrun, as deployed peers make now and
// then, is let be; and a peer treated as having no flow control is not
// policed at all.
TEST_P(FlowTest, DefaultSlackAndUnlimitedPeerWindow) {
  for (bool unlimited : {false, true}) {
    SCOPED_TRACE(unlimited);
    Endpoint e(proto(), true);
    e.option(QUILEX_OPT_MANUAL_WINDOW_UPDATE);
    if (unlimited) e.option(QUILEX_OPT_UNLIMITED_PEER_WINDOW);
    e.request(1);
    e.sent();
    e.in(FrameBuilder::data(1, 0, 65536 + 16384));
    EXPECT_TRUE(e.sent().empty());
    e.in(FrameBuilder::data(1, 0, 1));
    // SPDY/3.1: the connection window, as large, is passed first.
    const std::vector<std::string> refused =
        conn() ? std::vector<std::string>{"GOAWAY"} : std::vector<std::string>{"RST 1 7"};
    EXPECT_EQ(unlimited ? std::vector<std::string>{} : refused, e.sent())
        << "one byte past window and slack";
  }
}

TEST_P(FlowTest, ManualConsumeAcknowledgesConsumedBytes) {
  // With manual window updates on as well, nothing is acknowledged on
  // receipt and consuming works the same.
  for (bool both : {false, true}) {
    SCOPED_TRACE(both ? "both manual options" : "manual consume");
    Endpoint e(proto(), true);
    e.option(QUILEX_OPT_MANUAL_CONSUME);
    if (both) e.option(QUILEX_OPT_MANUAL_WINDOW_UPDATE);
    e.request(1);
    e.in(FrameBuilder::data(1, 0, 40000));
    EXPECT_TRUE(e.sent().empty());
    EXPECT_EQ(0, quilex_session_consume(e.s(), 1, 32767));
    EXPECT_TRUE(e.sent().empty());
    EXPECT_EQ(0, quilex_session_consume(e.s(), 1, 1));
    std::vector<std::string> want = {"1:32768"};
    if (conn()) want.insert(want.begin(), "0:32768");  // before stream traffic
    EXPECT_EQ(want, e.sent());
    quilex_stream *st = quilex_session_get_stream(e.s(), 1);
    EXPECT_EQ(7232, st->recv_data_length);
    EXPECT_EQ(0, st->consumed);
    if (conn()) {
      EXPECT_EQ(7232, SessionPeer(e.s()).conn_recv_data_length());
      EXPECT_EQ(0, SessionPeer(e.s()).conn_consumed());
    }
  }
}

TEST_P(FlowTest, ManualConsumeReopensTheConnectionForRefusedData) {
  Endpoint e(proto(), true);
  e.option(QUILEX_OPT_MANUAL_CONSUME);
  e.in(FrameBuilder::data(7, 0, 40000));  // no such stream
  EXPECT_TRUE(e.rec.take_events().empty());
  EXPECT_EQ(conn() ? std::vector<std::string>{"0:40000"} : std::vector<std::string>{}, e.sent());
  EXPECT_EQ(0, quilex_session_get_recv_data_length(e.s()));
}

TEST_P(FlowTest, ConsumeArguments) {
  Endpoint e(proto(), true);
  EXPECT_EQ(QUILEX_ERR_INVALID_STATE, quilex_session_consume(e.s(), 1, 10));
  e.option(QUILEX_OPT_MANUAL_CONSUME);
  EXPECT_EQ(QUILEX_ERR_INVALID_ARGUMENT, quilex_session_consume(e.s(), 0, 10));
  EXPECT_EQ(QUILEX_ERR_INVALID_ARGUMENT,
            quilex_session_consume(e.s(), 1, static_cast<size_t>(INT32_MAX) + 1));
  // A stream that is gone: only the connection level is consumed.
  e.in(FrameBuilder::data(9, 0, 100));
  EXPECT_EQ(0, quilex_session_consume(e.s(), 9, 40000));
  // The 100 refused bytes were consumed at once, and count with the rest.
  EXPECT_EQ(conn() ? std::vector<std::string>{"0:40100"} : std::vector<std::string>{}, e.sent());
}

// Receive counters stay inside the signed 32-bit range: a peer that would
// push them past it fails the session and the counter keeps its value.
TEST_P(FlowTest, CounterOverflowFailsTheSession) {
  for (bool connection : {false, true}) {
    if (connection && !conn()) continue;
    SCOPED_TRACE(connection ? "connection" : "stream");
    Endpoint e(proto(), true);
    e.option(QUILEX_OPT_MANUAL_WINDOW_UPDATE);
    e.request(1);
    int32_t *counter = connection ? SessionPeer(e.s()).conn_recv_data_length_counter()
                                  : &quilex_session_get_stream(e.s(), 1)->recv_data_length;
    *counter = INT32_MAX - 10;
    e.in(FrameBuilder::data(1, 0, 100));
    EXPECT_EQ(INT32_MAX - 10, *counter);
    EXPECT_TRUE(SessionPeer(e.s()).goaway_state() & QUILEX_GOAWAY_CLOSE_ON_SEND);
    EXPECT_EQ(std::vector<std::string>{"GOAWAY"}, e.sent());
  }
}

// ---------------------------------------------------------------------------
// Queries
// ---------------------------------------------------------------------------

TEST(FlowQueries, ByVersion) {
  for (uint16_t proto : {QUILEX_PROTO_SPDY2, QUILEX_PROTO_SPDY3, QUILEX_PROTO_SPDY3_1}) {
    Endpoint e(proto, true);
    EXPECT_EQ(-1, quilex_session_get_stream_recv_data_length(e.s(), 1));
    e.request(1);
    e.in(FrameBuilder::data(1, 0, 100));
    EXPECT_EQ(proto == QUILEX_PROTO_SPDY2 ? 0 : 100,
              quilex_session_get_stream_recv_data_length(e.s(), 1));
    EXPECT_EQ(proto == QUILEX_PROTO_SPDY3_1 ? 100 : 0, quilex_session_get_recv_data_length(e.s()));
  }
}

TEST(FlowQueries, Spdy2SendsNoWindowUpdates) {
  Endpoint e(QUILEX_PROTO_SPDY2, true);
  e.request(1);
  e.in(FrameBuilder::data(1, 0, 100000));
  EXPECT_TRUE(e.sent().empty());
}

// ---------------------------------------------------------------------------
// SETTINGS from the peer
// ---------------------------------------------------------------------------

// A DATA item parked on the stream, as the send path leaves it.
quilex_outbound_item *park(quilex_stream *st, uint8_t reason) {
  quilex_outbound_item *item =
      quilex::internal::new_item(quilex::internal::ItemKind::kData).release();
  quilex_data_provider prd = {};
  quilex_frame_data_init(&item->data, st->stream_id, QUILEX_FLAG_FIN, &prd);
  item->priority = st->priority;
  quilex_stream_defer_data(st, item, reason);
  return item;
}

struct SettingsSeen {
  std::vector<quilex_settings_entry> iv;
};
SettingsSeen g_settings;

void record_settings(quilex_session *, int type, quilex_frame *frame, void *ud) {
  static_cast<Recorder *>(ud)->log("ctrl_recv " + frame_type_name(type));
  if (type == QUILEX_SETTINGS) {
    g_settings.iv.assign(frame->settings.iv, frame->settings.iv + frame->settings.niv);
  }
}

TEST_P(FlowTest, InitialWindowSizeMovesEveryStreamAndRequeuesParkedData) {
  Endpoint e(proto(), false);
  quilex_stream *a = e.open(1, QUILEX_STREAM_OPENED);
  quilex_stream *b = e.open(3, QUILEX_STREAM_OPENING);
  quilex_stream *c = e.open(5, QUILEX_STREAM_OPENED);
  a->send_window = 500;
  // The first entry of an ID wins.
  e.in(e.b.settings({{QUILEX_SETTINGS_INITIAL_WINDOW_SIZE, 0}, {QUILEX_SETTINGS_INITIAL_WINDOW_SIZE, 9}}));
  EXPECT_EQ(0u, SessionPeer(e.s()).peer_setting(QUILEX_SETTINGS_INITIAL_WINDOW_SIZE));
  EXPECT_EQ(500 - 65536, a->send_window);
  EXPECT_EQ(0, b->send_window);
  park(a, QUILEX_DEFERRED_FLOW_CONTROL);
  park(b, QUILEX_DEFERRED_FLOW_CONTROL);
  park(c, QUILEX_DEFERRED_NONE);  // waits for the application, not for window
  e.in(e.b.settings({{QUILEX_SETTINGS_INITIAL_WINDOW_SIZE, 65536}}));
  EXPECT_EQ(500, a->send_window);
  EXPECT_EQ(65536, b->send_window);
  EXPECT_EQ(nullptr, a->deferred_data);
  EXPECT_EQ(nullptr, b->deferred_data);
  EXPECT_NE(nullptr, c->deferred_data);
  EXPECT_EQ(2u, quilex_session_get_outbound_queue_size(e.s()));
  EXPECT_EQ(Events({"ctrl_recv SETTINGS", "ctrl_recv SETTINGS"}), e.rec.take_events());
}

// No window may exceed 2^31-1: an INITIAL_WINDOW_SIZE above is ignored
// entirely, neither applied to open streams nor kept for new ones (which
// would start with a negative window); a later valid one applies as usual.
TEST_P(FlowTest, InitialWindowSizeAboveTheLimitIsIgnored) {
  for (uint32_t bad : {0x80000000u, 0xffffffffu}) {
    SCOPED_TRACE(bad);
    Endpoint e(proto(), true);
    e.request(1);
    e.in(e.b.settings({{QUILEX_SETTINGS_INITIAL_WINDOW_SIZE, bad}}));
    EXPECT_EQ(65536, quilex_session_get_stream(e.s(), 1)->send_window);
    EXPECT_EQ(65536u, SessionPeer(e.s()).peer_setting(QUILEX_SETTINGS_INITIAL_WINDOW_SIZE));
    e.request(3);
    EXPECT_EQ(65536, quilex_session_get_stream(e.s(), 3)->send_window);
    e.in(e.b.settings({{QUILEX_SETTINGS_INITIAL_WINDOW_SIZE, 0x7fffffffu}}));
    EXPECT_EQ(0x7fffffff, quilex_session_get_stream(e.s(), 1)->send_window);
    EXPECT_EQ(0x7fffffff, quilex_session_get_stream(e.s(), 3)->send_window);
  }
}

// A new INITIAL_WINDOW_SIZE is applied in 64 bits: a stream whose window
// would leave the int32_t range is reset with FLOW_CONTROL_ERROR and keeps
// its window; the other streams move as usual.
TEST_P(FlowTest, InitialWindowSizeThatWouldOverflowAWindowResetsTheStream) {
  {
    SCOPED_TRACE("up");
    Endpoint e(proto(), true);
    e.request(1);
    e.request(3);
    quilex_stream *big = quilex_session_get_stream(e.s(), 1);
    big->send_window = INT32_MAX - 100;
    e.in(e.b.settings({{QUILEX_SETTINGS_INITIAL_WINDOW_SIZE, 65536 + 1000}}));
    EXPECT_EQ(INT32_MAX - 100, big->send_window);
    EXPECT_EQ(QUILEX_STREAM_CLOSING, big->state);
    EXPECT_EQ(65536 + 1000, quilex_session_get_stream(e.s(), 3)->send_window);
    EXPECT_EQ(std::vector<std::string>{"RST 1 7"}, e.sent());
  }
  {
    SCOPED_TRACE("down");
    Endpoint e(proto(), true);
    e.in(e.b.settings({{QUILEX_SETTINGS_INITIAL_WINDOW_SIZE, INT32_MAX}}));
    e.request(1);
    quilex_stream *st = quilex_session_get_stream(e.s(), 1);
    st->send_window = -100;
    e.in(e.b.settings({{QUILEX_SETTINGS_INITIAL_WINDOW_SIZE, 0}}));
    EXPECT_EQ(-100, st->send_window);
    EXPECT_EQ(std::vector<std::string>{"RST 1 7"}, e.sent());
  }
}

TEST_P(FlowTest, SettingsSkipsUnknownIdsAndStoresTheRest) {
  Endpoint e(proto(), true);
  e.in(e.b.settings({{0, 5}, {9, 5}, {QUILEX_SETTINGS_MAX_CONCURRENT_STREAMS, 7},
                     {QUILEX_SETTINGS_CURRENT_CWND, 11}}));
  EXPECT_EQ(7u, SessionPeer(e.s()).peer_setting(QUILEX_SETTINGS_MAX_CONCURRENT_STREAMS));
  EXPECT_EQ(11u, SessionPeer(e.s()).peer_setting(QUILEX_SETTINGS_CURRENT_CWND));
  EXPECT_EQ(Events({"ctrl_recv SETTINGS"}), e.rec.take_events());
}

TEST_P(FlowTest, ClientCertificateVectorSizeIsClampedOnAClient) {
  for (bool server : {false, true}) {
    Recorder rec(3);
    quilex_session_callbacks cb = rec.callbacks();
    cb.on_control_recv_callback = record_settings;
    ASSERT_EQ(0, server ? quilex_session_server_new(&rec.session, proto(), &cb, &rec)
                        : quilex_session_client_new(&rec.session, proto(), &cb, &rec));
    FrameBuilder b(3);
    g_settings = {};
    const RawBytes f = b.settings({{QUILEX_SETTINGS_CLIENT_CERTIFICATE_VECTOR_SIZE, 1000}});
    quilex_session_mem_recv(rec.session, f.data(), f.size());
    const uint32_t want = server ? 1000 : 255;
    EXPECT_EQ(want, SessionPeer(rec.session)
                        .peer_setting(QUILEX_SETTINGS_CLIENT_CERTIFICATE_VECTOR_SIZE));
    ASSERT_EQ(1u, g_settings.iv.size());
    EXPECT_EQ(want, g_settings.iv[0].value);
    if (!server) {
      EXPECT_EQ(255u, SessionPeer(rec.session).cert_vector()->size);
    }
  }
}

// ---------------------------------------------------------------------------
// WINDOW_UPDATE from the peer
// ---------------------------------------------------------------------------

TEST_P(FlowTest, WindowUpdateGrowsTheStreamWindowAndRequeuesParkedData) {
  Endpoint e(proto(), false);
  quilex_stream *st = e.open(1, QUILEX_STREAM_OPENED);
  st->send_window = -10;
  park(st, QUILEX_DEFERRED_FLOW_CONTROL);
  e.in(e.b.window_update(1, 10));
  EXPECT_EQ(0, st->send_window);
  EXPECT_NE(nullptr, st->deferred_data);  // still no room
  e.in(e.b.window_update(1, 1));
  EXPECT_EQ(nullptr, st->deferred_data);
  EXPECT_EQ(1u, quilex_session_get_outbound_queue_size(e.s()));
  EXPECT_EQ(Events({"ctrl_recv WINDOW_UPDATE", "ctrl_recv WINDOW_UPDATE"}), e.rec.take_events());
}

TEST_P(FlowTest, WindowUpdateBeyondTheRangeResetsTheStream) {
  Endpoint e(proto(), false);
  quilex_stream *st = e.open(1, QUILEX_STREAM_OPENED);
  e.in(e.b.window_update(1, INT32_MAX - 65536 + 1));
  EXPECT_EQ(65536, st->send_window);
  EXPECT_EQ(Events({"invalid_ctrl_recv WINDOW_UPDATE 7"}), e.rec.take_events());
  EXPECT_EQ(std::vector<std::string>{"RST 1 7"}, e.sent());
  EXPECT_EQ(0, SessionPeer(e.s()).goaway_state());
}

TEST_P(FlowTest, WindowUpdateForNothingIsIgnored) {
  Endpoint e(proto(), false);
  e.in(e.b.window_update(7, 100));  // no such stream
  if (!conn()) e.in(e.b.window_update(0, 100));  // no connection window in SPDY/3
  EXPECT_TRUE(e.rec.take_events().empty());
  EXPECT_TRUE(e.sent().empty());
}

TEST(FlowWindowUpdate, IgnoredOnSpdy2) {
  Endpoint e(QUILEX_PROTO_SPDY2, false);
  quilex_stream *st = e.open(1, QUILEX_STREAM_OPENED);
  const int32_t before = st->send_window;
  e.in(e.b.window_update(1, 100));
  EXPECT_EQ(before, st->send_window);
  EXPECT_TRUE(e.rec.take_events().empty());
}

// DATA waits for the connection window as a whole: the connection's
// WINDOW_UPDATE opens the gate without touching any stream, and a stream
// parked for its own window stays parked.
TEST(FlowWindowUpdate, ConnectionWindowReleasesQueuedDataAsAWhole) {
  Endpoint e(QUILEX_PROTO_SPDY3_1, false);
  e.open(1, QUILEX_STREAM_OPENED);
  quilex_stream *b = e.open(3, QUILEX_STREAM_OPENED);
  b->send_window = 0;
  SessionPeer(e.s()).set_conn_send_window(-1000);
  quilex_data_provider prd = {};
  prd.read_callback = [](quilex_session *, int32_t, uint8_t *, size_t, int *eof,
                         quilex_data_source *, void *) -> ssize_t {
    *eof = 1;
    return 0;
  };
  ASSERT_EQ(0, quilex_submit_data(e.s(), 1, QUILEX_FLAG_FIN, &prd));
  park(b, QUILEX_DEFERRED_FLOW_CONTROL);
  EXPECT_EQ(0, quilex_session_want_write(e.s()));
  // Back to 0 is still no room.
  e.in(e.b.window_update(0, 1000));
  EXPECT_EQ(0, SessionPeer(e.s()).conn_send_window());
  EXPECT_EQ(0, quilex_session_want_write(e.s()));
  e.in(e.b.window_update(0, 1000));
  EXPECT_EQ(1000, SessionPeer(e.s()).conn_send_window());
  EXPECT_EQ(1, quilex_session_want_write(e.s()));
  EXPECT_NE(nullptr, b->deferred_data);
  EXPECT_EQ(1u, quilex_session_get_outbound_queue_size(e.s()));
  EXPECT_EQ(Events({"ctrl_recv WINDOW_UPDATE", "ctrl_recv WINDOW_UPDATE"}), e.rec.take_events());
}

TEST(FlowWindowUpdate, ConnectionWindowBeyondTheRangeFailsTheSession) {
  Endpoint e(QUILEX_PROTO_SPDY3_1, false);
  e.in(e.b.window_update(0, INT32_MAX - 65536 + 1));
  EXPECT_EQ(65536, SessionPeer(e.s()).conn_send_window());
  EXPECT_EQ(Events({"invalid_ctrl_recv WINDOW_UPDATE 1"}), e.rec.take_events());
  EXPECT_TRUE(SessionPeer(e.s()).goaway_state() & QUILEX_GOAWAY_CLOSE_ON_SEND);
  EXPECT_EQ(std::vector<std::string>{"GOAWAY"}, e.sent());
}

}  // namespace
}  // namespace quilex_test
