// SPDX-License-Identifier: MIT
// Whole exchanges between a client and a server session wired back to back,
// for every protocol version.
#include <stdint.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quilex_session.h"
#include "support/session_pair.h"
#include "support/session_peer.h"

using quilex_test::SessionPeer;

namespace quilex_test {
namespace {

using Trace = std::vector<std::string>;

// gtest puts this suffix into each test's name and accepts only letters, digits and underscores
// there, so the SPDY/3.1 name has an underscore for its dot. The default branch covers SPDY/3.1,
// the one remaining value the suite is instantiated with.
std::string proto_name(const testing::TestParamInfo<uint16_t> &info) {
  switch (info.param) {
    case QUILEX_PROTO_SPDY2: return "spdy2";
    case QUILEX_PROTO_SPDY3: return "spdy3";
    default: return "spdy3_1";
  }
}

class ExchangeTest : public testing::TestWithParam<uint16_t> {
 protected:
  uint16_t proto() const { return GetParam(); }
  // True for SPDY/3 and SPDY/3.1, which both have per-stream windows. The extra window for the
  // whole session exists in SPDY/3.1 alone, so tests that look at it compare proto() instead.
  bool flow_control() const { return GetParam() != QUILEX_PROTO_SPDY2; }
};

INSTANTIATE_TEST_SUITE_P(Versions, ExchangeTest,
                         testing::Values(QUILEX_PROTO_SPDY2, QUILEX_PROTO_SPDY3,
                                         QUILEX_PROTO_SPDY3_1),
                         proto_name);

// rfind with position 0 can only match at the start, which makes it a prefix test. "send GOAWAY"
// therefore does not count "before_send GOAWAY" entries, and the trailing space in "send
// WINDOW_UPDATE 1 " keeps streams 11 or 13 out.
size_t count(const Trace &t, const std::string &prefix) {
  return static_cast<size_t>(std::count_if(
      t.begin(), t.end(), [&](const std::string &e) { return e.rfind(prefix, 0) == 0; }));
}

// Lines of the trace that start with one of the prefixes, in order.
Trace only(const Trace &t, std::initializer_list<const char *> prefixes) {
  Trace out;
  for (const std::string &e : t) {
    for (const char *p : prefixes) {
      if (e.rfind(p, 0) == 0) {
        out.push_back(e);
        // An entry that matches two of the prefixes must still be copied once.
        break;
      }
    }
  }
  return out;
}

// No side refused, reset or failed to parse anything.
void expect_clean(const SessionPair &p) {
  for (const Side *s : {&p.client, &p.server}) {
    EXPECT_EQ(0u, count(s->trace, "invalid")) << testing::PrintToString(s->trace);
    EXPECT_EQ(0u, count(s->trace, "parse_error"));
    EXPECT_EQ(0u, count(s->trace, "not_send"));
    EXPECT_EQ(0u, count(s->trace, "send RST_STREAM"));
    EXPECT_EQ(0u, count(s->trace, "send GOAWAY"));
  }
}

TEST_P(ExchangeTest, GetWithoutBody) {
  SessionPair p(proto());
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(0, p.request("/get"));
  ASSERT_EQ(0, p.pump());
  Message &r = p.response(0);
  EXPECT_EQ("200", r.status);
  EXPECT_EQ("hello", r.body);
  EXPECT_TRUE(r.complete);
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(0u, r.close_status);
  EXPECT_EQ(Trace({"before_send SYN_STREAM 1", "send SYN_STREAM 1", "ctrl_recv SYN_REPLY 1",
                   "data_chunk 1 5", "data_recv 1 5 1", "close 1 0"}),
            p.client.trace);
  EXPECT_EQ(Trace({"ctrl_recv SYN_STREAM 1", "request_recv 1", "before_send SYN_REPLY 1",
                   "send SYN_REPLY 1", "data_send 1 5 1", "close 1 0"}),
            p.server.trace);
  EXPECT_EQ("/get", p.server.messages[1].path);
  EXPECT_EQ(0u, SessionPeer(p.client.session).stream_count());
  EXPECT_EQ(0u, SessionPeer(p.server.session).stream_count());
}

TEST_P(ExchangeTest, PostMebibyteAnsweredWithMebibyte) {
  SessionPair p(proto());
  const std::string body = pattern(1 << 20, 7);
  ASSERT_EQ(0, p.request("/echo", body));
  ASSERT_EQ(0, p.pump());
  EXPECT_EQ(body_hash(body), body_hash(p.server.messages[1].body));
  Message &r = p.response(0);
  EXPECT_EQ(body.size(), r.body.size());
  EXPECT_EQ(body_hash(body), body_hash(r.body));
  EXPECT_TRUE(r.closed);
  expect_clean(p);
  // One MiB is 16 windows of 65536 bytes, so the sender needs credit for 15 more windows after the
  // first. The bound of 10 updates leaves room for how the receiver batches that credit.
  if (flow_control()) {
    // Both directions stalled on the 64 KiB windows and were reopened.
    EXPECT_GT(count(p.server.trace, "send WINDOW_UPDATE 1 "), 10u);
    EXPECT_GT(count(p.client.trace, "send WINDOW_UPDATE 1 "), 10u);
    EXPECT_GT(count(p.client.trace, "ctrl_recv WINDOW_UPDATE 1 "), 10u);
  }
  // Stream 0 in a WINDOW_UPDATE means the window of the whole session, which the earlier versions
  // must not send.
  if (proto() == QUILEX_PROTO_SPDY3_1) {
    EXPECT_GT(count(p.server.trace, "send WINDOW_UPDATE 0 "), 10u);
    EXPECT_GT(count(p.client.trace, "send WINDOW_UPDATE 0 "), 10u);
  } else {
    EXPECT_EQ(0u, count(p.client.trace, "send WINDOW_UPDATE 0 "));
  }
}

TEST_P(ExchangeTest, TwoHundredRequestsAgainstAConcurrencyLimitOfTen) {
  SessionPair p(proto());
  quilex_settings_entry iv = {QUILEX_SETTINGS_MAX_CONCURRENT_STREAMS, 0, 10};
  ASSERT_EQ(0, quilex_submit_settings(p.server.session, 0, &iv, 1));
  ASSERT_EQ(0, p.pump());
  EXPECT_EQ(10u, SessionPeer(p.client.session)
                     .peer_setting(QUILEX_SETTINGS_MAX_CONCURRENT_STREAMS));
  for (int i = 0; i < 200; ++i) ASSERT_EQ(0, p.request("/size/" + std::to_string(1000 + i)));
  ASSERT_EQ(0, p.pump());
  for (size_t i = 0; i < 200; ++i) {
    Message &r = p.response(i);
    ASSERT_TRUE(r.closed) << i;
    EXPECT_EQ(0u, r.close_status);
    EXPECT_EQ(body_hash(pattern(1000 + i, static_cast<uint32_t>(2 * i + 1))), body_hash(r.body)) << i;
  }
  EXPECT_LE(p.client.max_open, 10u);
  EXPECT_LE(p.server.max_open, 10u);
  EXPECT_EQ(10u, p.client.max_open);
  expect_clean(p);
}

TEST_P(ExchangeTest, ServerPushIsReceivedByTheClient) {
  SessionPair p(proto());
  ASSERT_EQ(0, p.request("/push/2"));
  ASSERT_EQ(0, p.pump());
  EXPECT_EQ("hello", p.response(0).body);
  for (int32_t id : {2, 4}) {
    Message &m = p.client.messages[id];
    EXPECT_EQ(1, m.assoc_stream_id) << id;
    EXPECT_EQ("/pushed/" + std::to_string(id / 2 - 1), m.path);
    EXPECT_EQ("pushed body " + std::to_string(id / 2 - 1), m.body);
    EXPECT_TRUE(m.closed);
    EXPECT_EQ(0u, m.close_status);
  }
  EXPECT_EQ(0u, SessionPeer(p.client.session).stream_count());
  EXPECT_EQ(0u, SessionPeer(p.server.session).stream_count());
  expect_clean(p);
}

TEST_P(ExchangeTest, CancelOfTheRequestClosesItsPushedStreams) {
  SessionPair p(proto());
  ASSERT_EQ(0, p.request("/pushhold/2"));
  ASSERT_EQ(0, p.pump());
  ASSERT_EQ(3u, SessionPeer(p.server.session).stream_count());
  ASSERT_EQ(3u, SessionPeer(p.client.session).stream_count());
  p.client.trace.clear();
  p.server.trace.clear();
  ASSERT_EQ(0, quilex_submit_rst_stream(p.client.session, 1, QUILEX_CANCEL));
  ASSERT_EQ(0, p.pump());
  EXPECT_EQ(Trace({"ctrl_recv RST_STREAM 1 5", "close 2 5", "close 4 5", "close 1 5"}),
            p.server.trace);
  EXPECT_EQ(0u, SessionPeer(p.server.session).stream_count());
  // The client closed its own pushed streams when it cancelled.
  EXPECT_EQ(Trace({"close 2 5", "close 4 5", "close 1 5"}), only(p.client.trace, {"close"}));
  EXPECT_EQ(0u, SessionPeer(p.client.session).stream_count());
}

TEST_P(ExchangeTest, PingRoundTrip) {
  SessionPair p(proto());
  ASSERT_EQ(0, quilex_submit_ping(p.client.session));
  ASSERT_EQ(0, quilex_submit_ping(p.server.session));
  ASSERT_EQ(0, p.pump());
  EXPECT_EQ(Trace({"send PING 1", "ctrl_recv PING 2", "send PING 2", "ctrl_recv PING 1"}),
            only(p.client.trace, {"send PING", "ctrl_recv PING"}));
  EXPECT_EQ(0u, SessionPeer(p.client.session).last_sent_ping_id());
  EXPECT_EQ(0u, SessionPeer(p.server.session).last_sent_ping_id());
}

TEST_P(ExchangeTest, GoawayFromTheClient) {
  SessionPair p(proto());
  ASSERT_EQ(0, p.request("/defer"));
  ASSERT_EQ(0, p.pump());
  ASSERT_EQ(0, quilex_submit_goaway(p.client.session, QUILEX_GOAWAY_OK));
  ASSERT_EQ(0, p.pump());
  EXPECT_TRUE(SessionPeer(p.server.session).goaway_state() & QUILEX_GOAWAY_RECEIVED);
  EXPECT_TRUE(SessionPeer(p.client.session).goaway_state() & QUILEX_GOAWAY_SENT);
  // No new stream either way; the one that is open finishes.
  ASSERT_EQ(0, p.request("/get"));
  ASSERT_EQ(0, p.pump());
  EXPECT_EQ(1u, count(p.client.trace, "not_send SYN_STREAM"));
  EXPECT_EQ("", p.response(0).body);
  p.resume_all();
  ASSERT_EQ(0, p.pump());
  EXPECT_EQ("resumed", p.response(0).body);
  EXPECT_TRUE(p.response(0).closed);
  // With the last stream gone the client is done with the connection.
  EXPECT_EQ(0, quilex_session_want_read(p.client.session));
  EXPECT_EQ(0, quilex_session_want_write(p.client.session));
  EXPECT_EQ(0, quilex_session_want_read(p.server.session));
}

TEST_P(ExchangeTest, GoawayFromTheServer) {
  SessionPair p(proto());
  ASSERT_EQ(0, p.request("/defer"));
  ASSERT_EQ(0, p.pump());
  ASSERT_EQ(0, quilex_submit_goaway(p.server.session, QUILEX_GOAWAY_OK));
  ASSERT_EQ(0, p.pump());
  EXPECT_TRUE(SessionPeer(p.client.session).goaway_state() & QUILEX_GOAWAY_RECEIVED);
  EXPECT_EQ(1, SessionPeer(p.client.session).peer_last_good_stream_id());
  ASSERT_EQ(0, p.request("/get"));
  ASSERT_EQ(0, p.pump());
  EXPECT_EQ(1u, count(p.client.trace, "not_send SYN_STREAM"));
  // The client may still send one GOAWAY of its own.
  ASSERT_EQ(0, quilex_submit_goaway(p.client.session, QUILEX_GOAWAY_OK));
  p.resume_all();
  ASSERT_EQ(0, p.pump());
  EXPECT_EQ(1u, count(p.client.trace, "send GOAWAY"));
  EXPECT_EQ("resumed", p.response(0).body);
  EXPECT_TRUE(p.response(0).closed);
}

TEST_P(ExchangeTest, FailSessionEndsTheConnection) {
  SessionPair p(proto());
  ASSERT_EQ(0, p.request("/hold"));
  ASSERT_EQ(0, p.pump());
  ASSERT_EQ(0, quilex_session_fail_session(p.server.session, QUILEX_GOAWAY_INTERNAL_ERROR));
  ASSERT_EQ(0, p.pump());
  EXPECT_EQ(1u, count(p.server.trace, "send GOAWAY 1"));
  EXPECT_EQ(1u, count(p.client.trace, "ctrl_recv GOAWAY 1"));
  // Unlike a GOAWAY from quilex_submit_goaway, after which an open stream can finish, a failed
  // session stops reading and writing as soon as its GOAWAY is out.
  EXPECT_EQ(0, quilex_session_want_read(p.server.session));
  EXPECT_EQ(0, quilex_session_want_write(p.server.session));
}

TEST_P(ExchangeTest, DeferredDataIsResumed) {
  SessionPair p(proto());
  ASSERT_EQ(0, p.request("/defer"));
  ASSERT_EQ(0, p.pump());
  EXPECT_EQ("200", p.response(0).status);
  // The reply headers arrive although the body is deferred. Pumping alone cannot move the body on;
  // resume_all has to release it first.
  EXPECT_FALSE(p.response(0).complete);
  p.resume_all();
  ASSERT_EQ(0, p.pump());
  EXPECT_EQ("resumed", p.response(0).body);
  EXPECT_TRUE(p.response(0).closed);
  expect_clean(p);
}

TEST_P(ExchangeTest, ManualConsumeEndToEnd) {
  if (!flow_control()) GTEST_SKIP() << "SPDY/2 has no flow control";
  SessionPair p(proto());
  int on = 1;
  // The option is set before the request, so that none of the response is consumed automatically.
  ASSERT_EQ(0, quilex_session_set_option(p.client.session, QUILEX_OPT_MANUAL_CONSUME, &on,
                                         sizeof(on)));
  const size_t size = 1 << 20;
  ASSERT_EQ(0, p.request("/size/" + std::to_string(size)));
  ASSERT_EQ(0, p.pump());
  // Nothing consumed: the peer stops at the stream window.
  EXPECT_EQ(65536u, p.response(0).body.size());
  size_t rounds = 0;
  // The cap on rounds turns a stalled transfer into a failed check instead of an endless loop. One
  // window arrived before the loop, so a full window per round would take 15 rounds for the rest.
  while (!p.response(0).closed && rounds++ < 1000) {
    ASSERT_EQ(0, p.consume_all());
    ASSERT_EQ(0, p.pump());
  }
  EXPECT_EQ(body_hash(pattern(size, 1)), body_hash(p.response(0).body));
  EXPECT_GT(rounds, 10u);
  expect_clean(p);
}

// A mixed conversation: settings, a big upload, small requests, a push and
// a ping.  With roomy windows both sides announce windows that never fill
// and acknowledge nothing: a WINDOW_UPDATE carries what was counted when
// half the window was crossed, which depends on how the input was cut, and
// the rest of the trace would follow it.
void run_conversation(SessionPair &p, bool roomy_windows) {
  // With 30000 bytes the 200000-byte upload has to stop and wait for credit several times; 2^30
  // bytes are never used up.
  const uint32_t window = roomy_windows ? 1u << 30 : 30000;
  quilex_settings_entry iv[] = {{QUILEX_SETTINGS_MAX_CONCURRENT_STREAMS, 0, 5},
                                {QUILEX_SETTINGS_INITIAL_WINDOW_SIZE, 0, window}};
  ASSERT_EQ(0, quilex_submit_settings(p.server.session, 0, iv, 2));
  if (roomy_windows) {
    for (Side *s : {&p.client, &p.server}) {
      int on = 1;
      ASSERT_EQ(0, quilex_session_set_option(s->session, QUILEX_OPT_MANUAL_WINDOW_UPDATE, &on,
                                             sizeof(on)));
      // SETTINGS changes only the stream windows, so the session window of SPDY/3.1 is raised by
      // its own update. 65536 + 2^30 stays below the 2^31 - 1 limit of a window.
      if (p.proto() == QUILEX_PROTO_SPDY3_1) {
        ASSERT_EQ(0, quilex_submit_window_update(s->session, 0, 1 << 30));
      }
    }
    // Only the window entry is passed, so the client puts no limit on the streams the server may
    // push.
    ASSERT_EQ(0, quilex_submit_settings(p.client.session, 0, &iv[1], 1));
  }
  ASSERT_EQ(0, p.pump());
  // The order of submission fixes the stream numbers: the echo gets 1, the sized requests 3 to 25
  // and the push request 27. Callers rely on this to find the responses and their seeds.
  ASSERT_EQ(0, p.request("/echo", pattern(200000, 3)));
  for (int i = 0; i < 12; ++i) ASSERT_EQ(0, p.request("/size/" + std::to_string(3000 * i)));
  ASSERT_EQ(0, p.request("/push/3"));
  ASSERT_EQ(0, quilex_submit_ping(p.client.session));
  ASSERT_EQ(0, p.pump());
}

TEST_P(ExchangeTest, OneByteAtATimeGivesTheSameTraceAsWhole) {
  Transport bytewise;
  // Each read ends after one byte, so the parser has to keep its state across every possible cut
  // in a frame.
  bytewise.recv_max = 1;
  SessionPair whole(proto());
  SessionPair slow(proto(), bytewise, bytewise);
  run_conversation(whole, true);
  run_conversation(slow, true);
  // One echo, twelve sized requests and one push request make 14; the three pushed streams are the
  // rest.
  EXPECT_EQ(14u + 3, whole.client.messages.size());
  // How a body is split into data_chunk entries follows the size of the reads, so those entries
  // are merged first. Everything else must match in content and order.
  EXPECT_EQ(merge_data_chunks(whole.client.trace), merge_data_chunks(slow.client.trace));
  EXPECT_EQ(merge_data_chunks(whole.server.trace), merge_data_chunks(slow.server.trace));
  for (auto &[id, m] : whole.client.messages) {
    EXPECT_EQ(body_hash(m.body), body_hash(slow.client.messages[id].body)) << id;
    EXPECT_TRUE(m.closed) << id;
  }
  expect_clean(whole);
}

// Transports that take a few bytes at a time and say WOULD_BLOCK now and
// then: everything still arrives intact.
TEST_P(ExchangeTest, AwkwardTransportsDeliverEverything) {
  Transport awkward;
  // An eight-byte frame head fits neither into a send of 7 bytes nor into a receive of 5, so every
  // head is split on both paths.
  awkward.send_max = 7;
  awkward.block_every = 3;
  awkward.recv_max = 5;
  SessionPair p(proto(), awkward, awkward);
  run_conversation(p, false);
  EXPECT_EQ(body_hash(pattern(200000, 3)), body_hash(p.response(0).body));
  for (size_t i = 0; i < 12; ++i) {
    // The echo came first, so sized request i is response i + 1 on stream 2 * i + 3. For i = 4
    // that is 12000 bytes seeded with 11.
    EXPECT_EQ(body_hash(pattern(3000 * i, static_cast<uint32_t>(2 * i + 3))),
              body_hash(p.response(i + 1).body))
        << i;
  }
  for (auto &[id, m] : p.client.messages) EXPECT_TRUE(m.closed) << id;
  EXPECT_LE(p.client.max_open, 5u);
  expect_clean(p);
}

// Streams of equal priority take turns chunk by chunk, and keep taking them
// in the same order across the SPDY/3.1 connection window running out: 16
// chunks of 4096 bytes use up its 65,536 bytes, the client's WINDOW_UPDATE
// reopens it, and the stream after the one whose chunk came last goes
// first.  With two streams of 40,000 bytes, stream 3's chunk is the 16th and
// stream 1 goes next; with three, stream 1's is and stream 3 goes next.
// The same with gathered output, whose batches end where the window does.
struct TurnCase {
  int streams;
  int gather;  // QUILEX_OPT_SEND_GATHER of the server, 0: off
};

class TurnTakingTest : public testing::TestWithParam<TurnCase> {};

std::string turn_case_name(const testing::TestParamInfo<TurnCase> &info) {
  return std::to_string(info.param.streams) + "_streams_gather_" +
         std::to_string(info.param.gather);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TurnTakingTest,
    testing::Values(TurnCase{2, 0}, TurnCase{3, 0}, TurnCase{2, 65536}, TurnCase{3, 65536},
                    TurnCase{3, 10000}),
    turn_case_name);

TEST_P(TurnTakingTest, ConnectionWindowReopeningKeepsTheOrder) {
  const TurnCase c = GetParam();
  SessionPair p(QUILEX_PROTO_SPDY3_1);
  ASSERT_TRUE(p.ok());
  if (c.gather > 0) {
    ASSERT_EQ(0, quilex_session_set_option(p.server.session, QUILEX_OPT_SEND_GATHER, &c.gather,
                                           sizeof(c.gather)));
  }
  for (int i = 0; i < c.streams; ++i) ASSERT_EQ(0, p.request("/size/40000"));
  ASSERT_EQ(0, p.pump());

  // 40,000 bytes are 9 chunks of 4096 and one of 3136 with FIN, in strict
  // rotation over the streams.
  Trace expected;
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < c.streams; ++i) {
      expected.push_back("data_send " + std::to_string(2 * i + 1) +
                         (round < 9 ? " 4096 0" : " 3136 1"));
    }
  }
  const Trace sent = only(p.server.trace, {"data_send", "ctrl_recv WINDOW_UPDATE 0"});
  Trace data = only(sent, {"data_send"});
  EXPECT_EQ(expected, data);
  // The window did run out after the 16th chunk: the connection's
  // WINDOW_UPDATE came in before the 17th.
  ASSERT_GT(sent.size(), 17u);
  EXPECT_EQ(0u, count(Trace(sent.begin(), sent.begin() + 16), "ctrl_recv"));
  EXPECT_EQ(0u, sent[16].rfind("ctrl_recv WINDOW_UPDATE 0", 0)) << testing::PrintToString(sent);
  for (int i = 0; i < c.streams; ++i) {
    EXPECT_EQ(body_hash(pattern(40000, static_cast<uint32_t>(2 * i + 1))),
              body_hash(p.response(static_cast<size_t>(i)).body));
  }
  expect_clean(p);
}

}  // namespace
}  // namespace quilex_test
